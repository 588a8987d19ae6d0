// The failing-thread library: from the Nth thread the main thread starts,
// pthread_create fails with EAGAIN; threads started elsewhere still start.
#include "child_process.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

namespace tarsek::testbed {
namespace {

using namespace std::chrono_literals;

ChildResult run_probe(std::vector<std::string> env)
{
    env.push_back(std::string("LD_PRELOAD=") + TARSEK_FAILING_THREAD_PATH);
    // The preloaded library comes before the sanitizer's runtime.
    env.emplace_back("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0");
    ChildOptions options;
    options.timeout = 20s;
    options.env = env;
    return run_child({TARSEK_THREAD_START_PROBE_PATH}, options);
}

TEST(FailingThread, FailsTheMainThreadsStartsFromTheNthOn)
{
    const ChildResult run = run_probe({"TARSEK_FAIL_THREAD_FROM=2"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "first 0, from another thread 0, second " + std::to_string(EAGAIN) + "\n");
}

TEST(FailingThread, WithoutACountEveryThreadStarts)
{
    for (const char* from : {"TARSEK_FAIL_THREAD_FROM=", "TARSEK_FAIL_THREAD_FROM=0"}) {
        const ChildResult run = run_probe({from});
        EXPECT_EQ(run.exit_code, 0) << from << ": " << run.err;
        EXPECT_EQ(run.out, "first 0, from another thread 0, second 0\n") << from;
    }
}

} // namespace
} // namespace tarsek::testbed
