#include "listening_program.hpp"
#include "helpers.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace tarsek::testbed {
namespace {

constexpr std::chrono::seconds kStartLimit{10};

bool accepts(std::uint16_t port)
{
    const Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = loopback_address(port);
    return fd.ok() && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// Whether the child has ended, without reaping it: Child does that.
bool ended(pid_t pid)
{
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

} // namespace

std::optional<std::string> ListeningProgram::find(std::string_view name)
{
    std::string dirs = "/usr/sbin:/usr/local/sbin";
    if (const char* path = std::getenv("PATH"); path != nullptr) {
        dirs = std::string(path) + ":" + dirs;
    }
    for (std::size_t from = 0; from <= dirs.size();) {
        std::size_t end = dirs.find(':', from);
        end = end == std::string::npos ? dirs.size() : end;
        const std::string candidate = dirs.substr(from, end - from) + "/" + std::string(name);
        if (end > from && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        from = end + 1;
    }
    return std::nullopt;
}

ListeningProgram::ListeningProgram(
    std::string_view name, std::string_view package,
    const std::function<std::vector<std::string>(const std::string&, std::uint16_t)>& command, const std::string& log)
{
    const std::optional<std::string> program = find(name);
    if (!program) {
        throw std::runtime_error("no " + std::string(name) + " program (Debian: apt-get install " +
                                 std::string(package) + ")");
    }
    // Most such programs cannot report a port they picked, so one is picked
    // here and kept bound (not listening) while the program starts: with
    // SO_REUSEADDR on both sockets it may listen there while no one else
    // takes the port.
    const LoopbackSocket reserved = loopback_socket(0, false);
    port_ = reserved.port;
    ChildOptions options;
    options.stdout_path = log;
    options.stderr_to_stdout = true;
    options.timeout = std::chrono::hours(1); // it lives as long as its test
    child_ = std::make_unique<Child>(command(*program, port_), options);

    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (!accepts(port_)) {
        if (ended(child_->pid()) || std::chrono::steady_clock::now() >= deadline) {
            child_.reset();
            throw std::runtime_error(std::string(name) + " did not start on port " + std::to_string(port_) + ": " +
                                     read_file(log).value_or("(no output)"));
        }
        ::poll(nullptr, 0, 10); // a fresh process needs a few milliseconds to listen
    }
}

ListeningProgram::~ListeningProgram() = default; // Child kills its process by PID and reaps it

} // namespace tarsek::testbed
