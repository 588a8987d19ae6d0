#pragma once

// Runs a program as a child process with a time limit, capturing its output.

#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tarsek::testbed {

struct ChildOptions {
    // After this long the child is killed with SIGKILL (by its PID only).
    std::chrono::milliseconds timeout{30000};
    // Open this file (created/truncated, e.g. "/dev/full") as the child's stdout
    // instead of capturing it.
    std::optional<std::string> stdout_path;
    // Capture only this many bytes of stdout, then close the read end (like
    // `| head -c N`); stderr is still drained until the child exits.
    std::optional<std::size_t> close_stdout_after;
    // Extra "NAME=value" entries; they override inherited variables of that name.
    std::vector<std::string> env;
};

struct ChildResult {
    int exit_code = -1;  // when exited normally
    int term_signal = 0; // when killed by a signal
    bool timed_out = false;
    std::string out, err; // captured stdout (unless stdout_path) and stderr
    std::chrono::milliseconds elapsed{0};
    rusage usage{}; // the child's own resource use, as wait4() reports it
};

// Runs argv[0] (searched in PATH when it holds no '/') with the given
// arguments, stdin from /dev/null, all signals at their default disposition
// and unblocked. Captures stdout and stderr concurrently and returns once the
// child has exited (output still buffered in the pipes is collected;
// grandchildren are not waited for).
// The child is always reaped. Safe to call from a multi-threaded process, as
// long as nothing else reaps this process's children (waitpid(-1), SIGCHLD
// set to SIG_IGN). Throws std::runtime_error if the child cannot be started.
ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options = {});

} // namespace tarsek::testbed
