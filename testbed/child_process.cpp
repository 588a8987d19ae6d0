#include "child_process.hpp"
#include "helpers.hpp"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarsek::testbed {
namespace {

using Clock = std::chrono::steady_clock;

// Neither WIFEXITED nor WIFSIGNALED, so the result keeps exit_code -1.
constexpr int kStatusLost = -1;

[[noreturn]] void cannot_start(const std::string& program, const std::string& what, int e)
{
    throw std::runtime_error("run_child: cannot start " + program + ": " + what + ": " + errno_text(e));
}

// Keeps our descriptors off 0..2, so the dup2 actions in the child cannot
// clobber one another when the caller runs with a standard fd closed.
Fd above_stdio(Fd fd)
{
    if (!fd.ok() || fd.get() > 2) {
        return fd;
    }
    return Fd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3)); // the low one closes as `fd` goes
}

// O_CLOEXEC: children spawned concurrently by other threads must not keep
// our pipes open. `nonblocking_read` sets O_NONBLOCK on the read end only,
// its own open file description: the child's ends stay blocking.
void make_pipe(const std::string& program, Fd& read_end, Fd& write_end, bool nonblocking_read)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        cannot_start(program, "pipe2", errno);
    }
    read_end = above_stdio(Fd(fds[0]));
    write_end = above_stdio(Fd(fds[1]));
    if (!read_end.ok() || !write_end.ok()) {
        cannot_start(program, "fcntl(F_DUPFD_CLOEXEC)", errno);
    }
    if (nonblocking_read && ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK) != 0) {
        cannot_start(program, "fcntl(O_NONBLOCK)", errno);
    }
}

int open_pidfd(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

std::vector<std::string> child_environment(const std::vector<std::string>& extra)
{
    auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> names;
    names.reserve(extra.size());
    for (const auto& e : extra) {
        names.push_back(name_of(e));
    }
    std::vector<std::string> env;
    for (char** p = environ; p != nullptr && *p != nullptr; ++p) {
        std::string entry(*p);
        if (std::find(names.begin(), names.end(), name_of(entry)) == names.end()) {
            env.push_back(std::move(entry));
        }
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) {
        out.push_back(s.data());
    }
    out.push_back(nullptr);
    return out;
}

// Owns a posix_spawn attribute object of type T from its init to its
// destroy function.
template <class T, int (*Init)(T*), int (*Destroy)(T*)>
struct SpawnObject {
    T object{};
    SpawnObject() { Init(&object); }
    SpawnObject(const SpawnObject&) = delete;
    SpawnObject& operator=(const SpawnObject&) = delete;
    ~SpawnObject() { Destroy(&object); }
};
using FileActions =
    SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;
using SpawnAttr = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

int poll_timeout_ms(Clock::time_point deadline, int cap_ms)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, cap_ms));
}

} // namespace

Child::Child(const std::vector<std::string>& argv, const ChildOptions& options)
{
    if (argv.empty() || argv[0].empty()) {
        throw std::runtime_error("run_child: empty argv, no program to run");
    }
    const std::string& program = argv[0];
    out_.limit = options.close_stdout_after;

    Fd in_read;
    make_pipe(program, in_read, stdin_, false);
    Fd out_write;
    Fd err_write;
    if (options.close_stdout) {
        // Nothing to capture: out_.fd stays closed.
    } else if (options.stdout_path) {
        out_write = above_stdio(
            Fd(::open(options.stdout_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0644)));
        if (!out_write.ok()) {
            cannot_start(program, "opening " + *options.stdout_path, errno);
        }
    } else {
        make_pipe(program, out_.fd, out_write, true);
    }
    const bool merge_stderr = options.stderr_to_stdout && !options.close_stdout;
    if (!merge_stderr) {
        make_pipe(program, err_.fd, err_write, true);
    }

    FileActions fa;
    int rc = ::posix_spawn_file_actions_adddup2(&fa.object, in_read.get(), 0);
    if (rc == 0) {
        rc = options.close_stdout ? ::posix_spawn_file_actions_addclose(&fa.object, 1)
                                  : ::posix_spawn_file_actions_adddup2(&fa.object, out_write.get(), 1);
    }
    if (rc == 0) {
        rc = ::posix_spawn_file_actions_adddup2(&fa.object, merge_stderr ? out_write.get() : err_write.get(), 2);
    }
    // Also drops descriptors other code opened without O_CLOEXEC.
    if (rc == 0) {
        rc = ::posix_spawn_file_actions_addclosefrom_np(&fa.object, 3);
    }
    if (rc != 0) {
        cannot_start(program, "posix_spawn_file_actions", rc);
    }

    // Ignored or blocked signals survive exec; a child that inherits an
    // ignored SIGPIPE would not stop when its reader goes away.
    SpawnAttr sa;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    rc = ::posix_spawnattr_setflags(&sa.object, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0) {
        rc = ::posix_spawnattr_setsigmask(&sa.object, &none);
    }
    if (rc == 0) {
        rc = ::posix_spawnattr_setsigdefault(&sa.object, &all);
    }
    if (rc != 0) {
        cannot_start(program, "posix_spawnattr", rc);
    }

    std::vector<std::string> args(argv.begin(), argv.end());
    std::vector<std::string> env = child_environment(options.env);
    std::vector<char*> argp = pointers(args);
    std::vector<char*> envp = pointers(env);

    start_ = Clock::now();
    deadline_ = start_ + options.timeout;
    const bool search = program.find('/') == std::string::npos;
    rc = search ? ::posix_spawnp(&pid_, program.c_str(), &fa.object, &sa.object, argp.data(), envp.data())
                : ::posix_spawn(&pid_, program.c_str(), &fa.object, &sa.object, argp.data(), envp.data());
    if (rc != 0) {
        pid_ = -1;
        cannot_start(program, "posix_spawn", rc);
    }
    if (out_.limit && *out_.limit == 0) {
        out_.fd.reset();
    }
}

Child::~Child()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        reap(status, 0);
    }
}

// True once reaped (or lost to someone else's wait).
bool Child::reap(int& status, int flags)
{
    for (;;) {
        const pid_t r = ::wait4(pid_, &status, flags, &usage_);
        if (r == pid_) {
            pid_ = -1;
            return true;
        }
        if (r == 0) {
            return false;
        }
        if (errno == EINTR) {
            continue;
        }
        // ECHILD: someone else reaped it; its status is lost.
        status = kStatusLost;
        pid_ = -1;
        return true;
    }
}

bool Child::Stream::read_once()
{
    if (!fd.ok()) {
        return false;
    }
    char buf[65536];
    std::size_t want = sizeof buf;
    if (limit) {
        want = std::min(want, *limit - data.size());
    }
    const ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0 && errno == EINTR) {
        return true;
    }
    if (n < 0 && errno == EAGAIN) {
        return false;
    }
    if (n <= 0) {
        fd.reset();
        return false;
    }
    data.append(buf, static_cast<std::size_t>(n));
    if (limit && data.size() >= *limit) {
        fd.reset();
    }
    return true;
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const std::size_t end = out_.data.find('\n');
        if (end != std::string::npos) {
            std::string line = out_.data.substr(0, end);
            out_.data.erase(0, end + 1);
            return line;
        }
        if (!out_.fd.ok() || Clock::now() >= deadline) {
            return std::nullopt;
        }
        pollfd ready{out_.fd.get(), POLLIN, 0};
        if (::poll(&ready, 1, poll_timeout_ms(deadline, 60000)) < 0 && errno != EINTR) {
            return std::nullopt;
        }
        out_.read_once();
    }
}

void Child::close_stdin()
{
    stdin_.reset();
}

ChildResult Child::wait()
{
    ChildResult result;
    const Fd pidfd(open_pidfd(pid_));
    int status = 0;
    bool reaped = pid_ <= 0;
    while (!reaped) {
        if (Clock::now() >= deadline_) {
            result.timed_out = true;
            ::kill(pid_, SIGKILL);
            reap(status, 0);
            break;
        }
        pollfd fds[3];
        nfds_t n = 0;
        for (const Stream* s : {&out_, &err_}) {
            if (s->fd.ok()) {
                fds[n++] = pollfd{s->fd.get(), POLLIN, 0};
            }
        }
        if (pidfd.ok()) {
            fds[n++] = pollfd{pidfd.get(), POLLIN, 0};
        }
        // Without a pidfd, exit is noticed by polling wait4 every 10 ms.
        if (::poll(fds, n, poll_timeout_ms(deadline_, pidfd.ok() ? 60000 : 10)) < 0 && errno != EINTR) {
            throw std::runtime_error("run_child: poll failed: " + errno_text(errno));
        }
        // One read per stream per round keeps the deadline check going even
        // when the child writes without pause.
        out_.read_once();
        err_.read_once();
        reaped = reap(status, WNOHANG);
    }
    result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_);

    // What the child wrote before it ended is still in the pipes. A
    // grandchild may keep them open and writing, so stop at the first empty
    // round.
    const auto drain_deadline = Clock::now() + std::chrono::seconds(2);
    for (bool more = true; more && Clock::now() < drain_deadline;) {
        more = out_.read_once();
        more = err_.read_once() || more;
    }
    out_.fd.reset();
    err_.fd.reset();
    result.out = std::move(out_.data);
    result.err = std::move(err_.data);
    result.usage = usage_;
    if (status != kStatusLost && WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    }
    if (status != kStatusLost && WIFSIGNALED(status)) {
        result.term_signal = WTERMSIG(status);
    }
    return result;
}

ChildResult Child::wait_for(std::chrono::milliseconds limit)
{
    deadline_ = Clock::now() + limit;
    return wait();
}

ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options)
{
    Child child(argv, options);
    child.close_stdin();
    return child.wait();
}

} // namespace tarsek::testbed
