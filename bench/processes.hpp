// Servers for the benchmarks that live in a process of their own, so their
// CPU time and memory never count as the client's. One-shot programs run
// through testbed::run_child, which also reports their resource use.
#ifndef TARSEK_BENCH_PROCESSES_HPP
#define TARSEK_BENCH_PROCESSES_HPP

#include "child_process.hpp"
#include "test_ca.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tarsek::bench {

// Runs argv (see testbed::run_child) and kills it by its PID once `limit`
// has passed.
inline testbed::ChildResult run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit)
{
    testbed::ChildOptions options;
    options.timeout = limit;
    return testbed::run_child(argv, options);
}

// Sends SIGKILL to every child started here that has not been reaped yet:
// the way out for a run that is stuck.
void kill_children() noexcept;

// tarsek-test-server in a child process, stopped by closing its stdin.
class ServerProcess {
public:
    ServerProcess(const std::string& program, const std::vector<std::string>& args);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    std::uint16_t https_port() const { return https_port_; }
    // User + system CPU seconds the server has used so far (all threads).
    double cpu_seconds() const;

private:
    testbed::Child child_;
    std::uint16_t https_port_ = 0;
};

// A TestServer in a forked child, for what tarsek-test-server cannot do:
// a certificate from a CA the caller made (so the sandbox can trust it
// before the server exists) and a delay that changes while it runs.
// Serves "/" (the driver's page) and "/small". Fork it while the process is
// still single-threaded.
class ForkedServer {
public:
    struct Options {
        const testbed::TestCa* ca = nullptr;
        std::vector<std::string> names; // DNS names of the certificate
        std::uint16_t https_port = 0;   // 0: any
        std::size_t page_size = 1024;   // body of "/"
        std::size_t small_size = 1024;  // body of "/small"
    };
    explicit ForkedServer(const Options& options);
    ~ForkedServer();
    ForkedServer(const ForkedServer&) = delete;
    ForkedServer& operator=(const ForkedServer&) = delete;

    std::uint16_t https_port() const { return https_port_; }
    // Makes "/" answer after `delay`; returns once the server has switched.
    void set_page_delay(std::chrono::milliseconds delay);

private:
    std::string request(const std::string& line);

    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    std::uint16_t https_port_ = 0;
};

} // namespace tarsek::bench

#endif
