// The one way tests and benchmarks run another program: run_child() for a
// run to its end, and Child for a program that lives beside the caller (a
// server in a process of its own). Both end a child by its PID only.
#ifndef TARSEK_TESTBED_CHILD_PROCESS_HPP
#define TARSEK_TESTBED_CHILD_PROCESS_HPP

#include "fd.hpp"

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tarsek::testbed {

struct ChildOptions {
    // After this long from the start the child is killed with SIGKILL.
    std::chrono::milliseconds timeout{30000};
    // Open this file (created/truncated, e.g. "/dev/full") as the child's
    // stdout instead of capturing it.
    std::optional<std::string> stdout_path;
    // Start the child with descriptor 1 closed (like `>&-`); wins over
    // stdout_path.
    bool close_stdout = false;
    // Send stderr where stdout goes (like `2>&1`): into stdout_path, or
    // captured in `out`; `err` stays empty. No effect with close_stdout.
    bool stderr_to_stdout = false;
    // Capture only this many bytes of stdout, then close the read end (like
    // `| head -c N`); stderr is still drained until the child exits.
    std::optional<std::size_t> close_stdout_after;
    // Extra "NAME=value" entries; they override inherited variables of that
    // name.
    std::vector<std::string> env;
};

struct ChildResult {
    int exit_code = -1;  // when exited normally
    int term_signal = 0; // when killed by a signal
    bool timed_out = false;
    std::string out, err; // captured stdout (unless stdout_path or close_stdout) and stderr
    std::chrono::milliseconds elapsed{0};
    rusage usage{}; // the child's own resource use, as wait4() reports it
};

// A running child: argv[0] (searched in PATH when it holds no '/') with its
// stdin a pipe from the caller, stdout and stderr captured, every signal at
// its default disposition and unblocked. When the handle goes, a child still
// running is killed and every child is reaped. Safe in a multi-threaded
// process as long as nothing else reaps this process's children
// (waitpid(-1), SIGCHLD set to SIG_IGN). Throws std::runtime_error if the
// child cannot be started.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv, const ChildOptions& options = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    // The next line of stdout without its line end, or nothing when stdout
    // ends first or `limit` runs out. Lines read here are not in wait()'s
    // result.
    std::optional<std::string> read_line(std::chrono::milliseconds limit);
    // Ends the child's stdin: a program that reads it sees its end.
    void close_stdin();
    // Captures stdout and stderr concurrently until the child exits (output
    // still buffered in the pipes is collected; grandchildren are not waited
    // for), killing it once the options' timeout has passed; reaps it.
    ChildResult wait();
    // The same, killing it once `limit` from now has passed instead: for a
    // child that lived beside the caller and has just been told to end.
    ChildResult wait_for(std::chrono::milliseconds limit);

private:
    struct Stream {
        Fd fd;
        std::string data;
        std::optional<std::size_t> limit;
        bool read_once(); // false when nothing was available
    };
    bool reap(int& status, int flags);

    pid_t pid_ = -1;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point deadline_;
    Fd stdin_;
    Stream out_;
    Stream err_;
    rusage usage_{};
};

// Runs argv as a Child with its stdin at its end at once, and waits for it.
ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options = {});

} // namespace tarsek::testbed

#endif // TARSEK_TESTBED_CHILD_PROCESS_HPP
