// Programs the benchmarks run: tarsek-test-server beside the run, so its CPU
// time and memory never count as the client's, and one-shot children with a
// time limit. Both go through the test bed's process runner.
#ifndef TARSEK_BENCH_PROCESSES_HPP
#define TARSEK_BENCH_PROCESSES_HPP

#include "child_process.hpp"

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

// tarsek-test-server with `args`, running until the object goes (its stdin
// closes; it dies with the benchmark in any case).
class ServerProcess {
public:
    ServerProcess(const std::string& program, const std::vector<std::string>& args);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    ServerProcess(ServerProcess&&) = delete;
    ServerProcess& operator=(ServerProcess&&) = delete;

    [[nodiscard]] std::uint16_t https_port() const { return https_port_; }
    [[nodiscard]] std::uint16_t http_port() const { return http_port_; }
    // User + system CPU seconds the server has used so far (all threads).
    [[nodiscard]] double cpu_seconds() const;

private:
    testbed::Child child_;
    std::uint16_t https_port_ = 0;
    std::uint16_t http_port_ = 0;
};

} // namespace tarsek::bench

#endif // TARSEK_BENCH_PROCESSES_HPP
