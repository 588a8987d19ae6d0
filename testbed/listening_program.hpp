// A program of Debian's that serves on a loopback port (nghttpd, tinyproxy,
// microsocks, socat), in a process of its own: found in PATH or the sbin
// directories, given a free port of 127.0.0.1 that stays reserved while it
// starts, its output (stderr too) in a log file, and running once that port
// accepts connections. The one way the test bed starts such a program.
#ifndef TARSEK_TESTBED_LISTENING_PROGRAM_HPP
#define TARSEK_TESTBED_LISTENING_PROGRAM_HPP

#include "child_process.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarsek::testbed {

class ListeningProgram {
public:
    // The path of the program `name`, when it is installed.
    static std::optional<std::string> find(std::string_view name);

    // Runs `command(path, port)`, the command line for the program found as
    // `name` listening on `port`, with its output in `log`. Throws
    // std::runtime_error when the program is missing (naming `package`) or
    // does not accept connections within 10 s (with what it said).
    ListeningProgram(std::string_view name, std::string_view package,
                     const std::function<std::vector<std::string>(const std::string&, std::uint16_t)>& command,
                     const std::string& log);
    // Kills the program by its PID.
    ~ListeningProgram();
    ListeningProgram(const ListeningProgram&) = delete;
    ListeningProgram& operator=(const ListeningProgram&) = delete;
    ListeningProgram(ListeningProgram&&) = delete;
    ListeningProgram& operator=(ListeningProgram&&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }

private:
    std::uint16_t port_ = 0;
    std::unique_ptr<Child> child_;
};

} // namespace tarsek::testbed

#endif // TARSEK_TESTBED_LISTENING_PROGRAM_HPP
