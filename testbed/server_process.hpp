// tarsek-test-server (test_server_main.cpp) in a process of its own, for the
// tests and benchmarks that want the server outside their process: so that
// its CPU time is not theirs, or so that OpenSSL is not set up in theirs
// first. The one place that starts it and reads its ready line.
#ifndef TARSEK_TESTBED_SERVER_PROCESS_HPP
#define TARSEK_TESTBED_SERVER_PROCESS_HPP

#include "child_process.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tarsek::testbed {

class ServerProcess {
public:
    // Runs `program` (the path of tarsek-test-server) with `args` and waits
    // for its ready line. Throws std::runtime_error when it cannot be started
    // or says anything else first.
    ServerProcess(const std::string& program, const std::vector<std::string>& args = {});
    // Stops it (see stop()) unless that was done.
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    ServerProcess(ServerProcess&&) = delete;
    ServerProcess& operator=(ServerProcess&&) = delete;

    [[nodiscard]] std::uint16_t https_port() const { return https_port_; }
    [[nodiscard]] std::uint16_t http_port() const { return http_port_; }
    [[nodiscard]] pid_t pid() const { return child_.pid(); }

    // Ends its standard input, on which it stops and prints "requests N",
    // and waits for it to end; one that is still running after `limit` is
    // killed. Its output after the ready line is in the result.
    ChildResult stop(std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    Child child_;
    std::uint16_t https_port_ = 0;
    std::uint16_t http_port_ = 0;
    bool stopped_ = false;
};

} // namespace tarsek::testbed

#endif // TARSEK_TESTBED_SERVER_PROCESS_HPP
