// The test's side of the thread gate (thread_gate_preload.cpp, the module
// tarsek_thread_gate): a program started with env() in its environment has
// each of its main thread's thread starts after the first held until
// release() lets one through, and with `fail_from` N > 0 the starts from
// the Nth on fail with EAGAIN once let through.
#ifndef TARSEK_TESTBED_THREAD_GATE_HPP
#define TARSEK_TESTBED_THREAD_GATE_HPP

#include "fd.hpp"
#include "helpers.hpp"

#include <string>
#include <vector>

namespace tarsek::testbed {

class ThreadGate {
public:
    // `module`: the path of tarsek_thread_gate. Throws std::runtime_error
    // when the gate cannot be made.
    explicit ThreadGate(std::string module, long fail_from = 0);

    // "NAME=value" entries for ChildOptions::env.
    [[nodiscard]] std::vector<std::string> env() const;
    // Lets one held start through: the one waiting, or the next to come.
    // Throws std::runtime_error when it cannot.
    void release();
    // Lets every start through from now on.
    void open();

private:
    std::string module_;
    long fail_from_;
    TempDir dir_{"tarsek-thread-gate"};
    std::string fifo_;
    Fd writer_;
};

} // namespace tarsek::testbed

#endif // TARSEK_TESTBED_THREAD_GATE_HPP
