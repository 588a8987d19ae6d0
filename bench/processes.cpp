#include "processes.hpp"

#include "helpers.hpp"

#include "test_server.hpp"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tarsek::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Every child started here and not yet reaped, so that a stuck run can end
// them all by PID. Reaping and forgetting happen under the same lock, so a
// PID is never signalled after the kernel may have reused it.
std::mutex children_mutex;
std::set<pid_t> children;

void track(pid_t pid)
{
    const std::lock_guard<std::mutex> lock(children_mutex);
    children.insert(pid);
}

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + testbed::errno_text(errno));
}

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe()
    {
        int fds[2];
        // Close-on-exec, so no other child holds an end open.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            fail("pipe2");
        }
        read = fds[0];
        write = fds[1];
    }
};

void close_fd(int& fd)
{
    if (fd >= 0) {
        ::close(fd);
    }
    fd = -1;
}

// Reaps `pid`, waiting at most `limit`; kills it (by PID) if it is still
// there then.
void reap(pid_t pid, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    bool signalled = false;
    for (;;) {
        {
            const std::lock_guard<std::mutex> lock(children_mutex);
            int status = 0;
            const pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid || (r < 0 && errno != EINTR)) {
                children.erase(pid);
                return;
            }
            if (!signalled && Clock::now() >= deadline) {
                ::kill(pid, SIGKILL);
                signalled = true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Reads one line from fd, giving up at `deadline`.
std::string read_line(int fd, Clock::time_point deadline, const std::string& who)
{
    std::string line;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            throw std::runtime_error(who + ": no answer in time");
        }
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            continue;
        }
        char c = 0;
        const ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            throw std::runtime_error(who + ": ended before it answered" +
                                     (line.empty() ? std::string() : " (said '" + line + "')"));
        }
        if (c == '\n') {
            return line;
        }
        line += c;
    }
}

void write_all(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            fail("write to the server's control pipe");
        }
        done += static_cast<std::size_t>(n);
    }
}

} // namespace

void kill_children() noexcept
{
    const std::lock_guard<std::mutex> lock(children_mutex);
    for (const pid_t pid : children) {
        ::kill(pid, SIGKILL);
    }
}

namespace {

std::vector<std::string> command(const std::string& program, const std::vector<std::string>& args)
{
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

void untrack(pid_t pid)
{
    const std::lock_guard<std::mutex> lock(children_mutex);
    children.erase(pid);
}

} // namespace

ServerProcess::ServerProcess(const std::string& program, const std::vector<std::string>& args)
    : child_(command(program, args))
{
    track(child_.pid());
    // Building a 256 MiB body and a key pair takes well under this.
    const std::optional<std::string> line = child_.read_line(std::chrono::seconds(30));
    unsigned https = 0;
    unsigned http = 0;
    if (!line || std::sscanf(line->c_str(), "ready https=%u http=%u", &https, &http) != 2 || https == 0 ||
        https > 65535) {
        untrack(child_.pid());
        throw std::runtime_error(program + ": unexpected first line '" + line.value_or("") + "'");
    }
    https_port_ = static_cast<std::uint16_t>(https);
}

ServerProcess::~ServerProcess()
{
    untrack(child_.pid());
    child_.close_stdin(); // end of input: the server stops
    (void)child_.wait_for(std::chrono::seconds(10));
}

double ServerProcess::cpu_seconds() const
{
    std::ifstream stat("/proc/" + std::to_string(child_.pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name, which may hold spaces: utime and
    // stime are the 14th and 15th fields of the whole line.
    const auto close = text.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    for (int i = 3; i <= 15 && (fields >> field); ++i) {
        if (i == 14) {
            utime = std::stoull(field);
        }
        if (i == 15) {
            stime = std::stoull(field);
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

namespace {

// The forked child's whole life: serve, obey "delay MS" lines, stop at EOF.
[[noreturn]] void serve_in_child(const ForkedServer::Options& options, int commands, int answers)
{
    int code = 0;
    try {
        testbed::TestServer::Options server_options;
        server_options.credentials = options.ca->issue(options.names, {"127.0.0.1"});
        server_options.https_port = options.https_port;
        server_options.plain_http = false;
        testbed::TestServer server(std::move(server_options));
        server.route("/small", testbed::Reply::ok(testbed::pattern_body(options.small_size)));
        const std::string page = testbed::pattern_body(options.page_size);
        server.route("/", testbed::Reply::ok(page));
        write_all(answers, "ready " + std::to_string(server.https_port()) + "\n");
        std::string line;
        char c = 0;
        for (;;) {
            const ssize_t n = ::read(commands, &c, 1);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break; // the parent is done (or gone)
            }
            if (c != '\n') {
                line += c;
                continue;
            }
            unsigned long ms = 0;
            if (std::sscanf(line.c_str(), "delay %lu", &ms) == 1) {
                testbed::Reply reply = testbed::Reply::ok(page);
                reply.delay = std::chrono::milliseconds(ms);
                server.route("/", std::move(reply));
                write_all(answers, "ok\n");
            } else {
                write_all(answers, "error unknown command\n");
            }
            line.clear();
        }
    } catch (const std::exception& e) {
        const std::string text = std::string("error ") + e.what() + "\n";
        const ssize_t reported = ::write(answers, text.data(), text.size());
        (void)reported; // the parent sees the exit code either way
        code = 1;
    }
    std::fflush(nullptr);
    ::_exit(code);
}

} // namespace

ForkedServer::ForkedServer(const Options& options)
{
    Pipe commands;
    Pipe answers;
    std::fflush(nullptr); // nothing buffered may be written twice
    pid_ = ::fork();
    if (pid_ < 0) {
        fail("fork");
    }
    if (pid_ > 0) {
        track(pid_);
    }
    if (pid_ == 0) {
        ::close(commands.write);
        ::close(answers.read);
        serve_in_child(options, commands.read, answers.write);
    }
    close_fd(commands.read);
    close_fd(answers.write);
    to_child_ = commands.write;
    from_child_ = answers.read;
    try {
        const std::string line = read_line(from_child_, Clock::now() + std::chrono::seconds(30), "forked server");
        unsigned port = 0;
        if (std::sscanf(line.c_str(), "ready %u", &port) != 1 || port == 0 || port > 65535) {
            throw std::runtime_error("forked server: " + line);
        }
        https_port_ = static_cast<std::uint16_t>(port);
    } catch (...) {
        close_fd(to_child_);
        close_fd(from_child_);
        reap(pid_, std::chrono::seconds(5));
        throw;
    }
}

ForkedServer::~ForkedServer()
{
    close_fd(to_child_);
    close_fd(from_child_);
    if (pid_ > 0) {
        reap(pid_, std::chrono::seconds(10));
    }
}

std::string ForkedServer::request(const std::string& line)
{
    write_all(to_child_, line + "\n");
    return read_line(from_child_, Clock::now() + std::chrono::seconds(10), "forked server");
}

void ForkedServer::set_page_delay(std::chrono::milliseconds delay)
{
    const std::string answer = request("delay " + std::to_string(delay.count()));
    if (answer != "ok") {
        throw std::runtime_error("forked server: " + answer);
    }
}

} // namespace tarsek::bench
