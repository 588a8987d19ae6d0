// The thread gate: the main thread's starts after the first wait for the
// test's word, and from the Nth on fail with EAGAIN; threads started
// elsewhere are left alone.
#include "child_process.hpp"
#include "thread_gate.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarsek::testbed {
namespace {

using namespace std::chrono_literals;

ChildOptions probe_options(std::vector<std::string> env)
{
    ChildOptions options;
    options.timeout = 20s;
    options.env = std::move(env);
    return options;
}

constexpr const char* all_started = "first 0\nfrom another thread 0\nsecond 0\n";

TEST(ThreadGate, FailsTheMainThreadsStartsFromTheNthOn)
{
    ThreadGate gate(TARSEK_THREAD_GATE_PATH, 2);
    gate.release(); // before the program looks: the byte waits for it
    const ChildResult run = run_child({TARSEK_THREAD_START_PROBE_PATH}, probe_options(gate.env()));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "first 0\nfrom another thread 0\nsecond " + std::to_string(EAGAIN) + "\n");
}

TEST(ThreadGate, WithoutACountEveryThreadStarts)
{
    for (const char* from : {"TARSEK_FAIL_THREAD_FROM=", "TARSEK_FAIL_THREAD_FROM=0"}) {
        ThreadGate gate(TARSEK_THREAD_GATE_PATH);
        gate.open();
        std::vector<std::string> env = gate.env();
        env.emplace_back(from);
        const ChildResult run = run_child({TARSEK_THREAD_START_PROBE_PATH}, probe_options(env));
        EXPECT_EQ(run.exit_code, 0) << from << ": " << run.err;
        EXPECT_EQ(run.out, all_started) << from;
    }
}

TEST(ThreadGate, HoldsEachStartAfterTheFirstUntilReleased)
{
    ThreadGate gate(TARSEK_THREAD_GATE_PATH);
    Child probe({TARSEK_THREAD_START_PROBE_PATH}, probe_options(gate.env()));
    EXPECT_EQ(probe.read_line(20s), "first 0");
    EXPECT_EQ(probe.read_line(20s), "from another thread 0");
    EXPECT_EQ(probe.read_line(200ms), std::nullopt) << "the second start did not wait at the gate";
    gate.release();
    EXPECT_EQ(probe.read_line(20s), "second 0");
    const ChildResult end = probe.wait();
    EXPECT_EQ(end.exit_code, 0) << end.err;
}

} // namespace
} // namespace tarsek::testbed
