// Programs the benchmarks run: tarsek-test-server beside the run (the test
// bed's ServerProcess), so its CPU time and memory never count as the
// client's, and one-shot children with a time limit. Both go through the
// test bed's process runner.
#ifndef TARSEK_BENCH_PROCESSES_HPP
#define TARSEK_BENCH_PROCESSES_HPP

#include "child_process.hpp"
#include "server_process.hpp"

#include <sys/types.h>

#include <chrono>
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

// User + system CPU seconds a running process has used so far (all
// threads); 0 when it cannot be read.
double cpu_seconds(pid_t pid);

} // namespace tarsek::bench

#endif // TARSEK_BENCH_PROCESSES_HPP
