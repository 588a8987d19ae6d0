// The real tarsek-fetch program, fetching its fixed https address from a
// test server that the sandbox's /etc/hosts and CA store make genuine.
#include "child_process.hpp"
#include "helpers.hpp"
#include "sandboxed.hpp"
#include "test_server.hpp"
#include "thread_gate.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace tarsek::testbed {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

ChildResult run_fetch(std::vector<std::string> arguments = {}, ChildOptions options = {})
{
    arguments.insert(arguments.begin(), TARSEK_FETCH_PATH);
    return run_child(arguments, options);
}

// The answers go out only once all four requests are in, so a run that
// prints four bodies fetched them at the same time.
constexpr auto all_four_within = std::chrono::seconds(20);

std::unique_ptr<TestServer> server_on_443(const TestCa& ca, Reply root)
{
    TestServer::Options options;
    options.credentials = ca.issue({driver_host});
    options.https_port = 443;
    options.plain_http = false;
    auto server = std::make_unique<TestServer>(options);
    server->route("/", std::move(root));
    return server;
}

std::string times_four(const std::string& text)
{
    return text + text + text + text;
}

// Each fetch after the first starts only once the one before it is at the
// server (the thread gate), and the answer changes in between, so each
// connection gets a body of its own, numbered in start order. The server
// sends them last-first (hold()'s order), so the fetch started last
// finishes first: printed in any order but the start order, even the order
// they finish in, the output differs.
TEST(Driver, PrintsTheFourBodiesInStartOrder)
{
    TARSEK_REQUIRE_SANDBOX();
    // Plain, ending in a line end, holding a NUL: each printed unchanged.
    const std::vector<std::string> bodies = {"1: hello from the test server", "2: ends with a line end\n",
                                             std::string("3: nul\0inside", 13), "4: the last"};
    auto server = server_on_443(test_ca(), Reply::ok(bodies[0]));
    server->hold(bodies.size(), all_four_within, {3, 2, 1, 0});
    ThreadGate gate(TARSEK_THREAD_GATE_PATH);
    ChildOptions options;
    options.env = gate.env();
    auto running = std::async(std::launch::async, [&options] { return run_fetch({}, options); });
    for (std::size_t started = 1; started < bodies.size(); ++started) {
        // A request's answer is picked as it arrives: the new one is the next fetch's.
        EXPECT_TRUE(server->await_requests(started, 30s)) << "fetch " << started << " never reached the server";
        server->route("/", Reply::ok(bodies[started]));
        gate.release();
    }
    const ChildResult run = running.get();
    EXPECT_TRUE(server->held_all());
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::string in_start_order;
    for (const std::string& body : bodies) {
        in_start_order += body + "\n\n";
    }
    EXPECT_EQ(run.out, in_start_order);
    EXPECT_EQ(run.err, "");

    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 4U);
    for (const auto& request : requests) {
        EXPECT_EQ(request.target, "/");
        EXPECT_EQ(request.header_values("Host"), std::vector<std::string>{driver_host});
    }
    EXPECT_EQ(server->connections(), 4U);
}

TEST(Driver, FetchesOverlap)
{
    TARSEK_REQUIRE_SANDBOX();
    auto server = server_on_443(test_ca(), Reply::ok("together"));
    server->hold(4, all_four_within);
    const ChildResult run = run_fetch();
    EXPECT_TRUE(server->held_all()) << "the four requests were not in flight at the same time";
    EXPECT_EQ(run.out, times_four("together\n\n"));
    EXPECT_EQ(run.exit_code, 0) << run.err;
}

TEST(Driver, IgnoresArguments)
{
    TARSEK_REQUIRE_SANDBOX();
    auto server = server_on_443(test_ca(), Reply::ok("same"));
    const ChildResult run = run_fetch({"--help", "-v", "https://elsewhere.test/"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, times_four("same\n\n"));
    EXPECT_EQ(server->requests().size(), 4U);
}

TEST(Driver, FailedFetchesPrintEmptyBodies)
{
    TARSEK_REQUIRE_SANDBOX();
    {
        const ChildResult run = run_fetch(); // nothing listens on 443
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_EQ(run.out, std::string(8, '\n'));
    }
    {
        const TestCa stranger("untrusted CA");
        auto server = server_on_443(stranger, Reply::ok("must not be printed"));
        const ChildResult run = run_fetch();
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_EQ(run.out, std::string(8, '\n'));
        EXPECT_TRUE(server->requests().empty());
    }
}

TEST(Driver, ReportsAnOutputThatCannotBeWritten)
{
    TARSEK_REQUIRE_SANDBOX();
    auto server = server_on_443(test_ca(), Reply::ok("body"));
    ChildOptions options;
    options.stdout_path = "/dev/full";
    const ChildResult run = run_fetch({}, options);
    EXPECT_NE(run.exit_code, 0);
    EXPECT_EQ(run.term_signal, 0);
    EXPECT_NE(run.err.find("standard output"), std::string::npos) << run.err;
}

// What a fresh pipe holds before a write blocks.
std::size_t pipe_capacity()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return 0;
    }
    const Fd read_end(fds[0]);
    const Fd write_end(fds[1]);
    const int size = ::fcntl(write_end.get(), F_GETPIPE_SZ);
    return size > 0 ? static_cast<std::size_t>(size) : 0;
}

// The reader takes one byte and goes. One body is more than the pipe holds,
// so the program is still writing when the reader has gone: it must end by
// SIGPIPE, as the README says, and not hang.
TEST(Driver, AReaderThatLeavesEarlyEndsItBySigpipe)
{
    TARSEK_REQUIRE_SANDBOX();
    const std::size_t capacity = pipe_capacity();
    ASSERT_GT(capacity, 0U) << errno_text(errno);
    auto server = server_on_443(test_ca(), Reply::ok(std::string(4 * capacity, 'x')));
    ChildOptions options;
    options.close_stdout_after = 1;
    options.timeout = 20s;
    const ChildResult run = run_fetch({}, options);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.term_signal, SIGPIPE) << "exit code " << run.exit_code << ": " << run.err;
}

// Needs root to run the program as an unprivileged user whose process limit
// leaves no room for a thread.
TEST(Driver, AFetchThatCannotStartEndsWithAMessage)
{
    TARSEK_REQUIRE_SANDBOX();
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's runtime needs a thread of its own";
#endif
    // A copy that the unprivileged user can surely reach and run.
    const TempDir dir("tarsek-fetch");
    const std::string program = dir.path() + "/tarsek-fetch";
    std::filesystem::copy_file(TARSEK_FETCH_PATH, program);
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                 std::filesystem::perms::group_exec |
                                                 std::filesystem::perms::others_read |
                                                 std::filesystem::perms::others_exec);
    ChildOptions options;
    options.env = {"ASAN_OPTIONS=detect_leaks=0"}; // the leak check at exit needs a thread too
    const ChildResult run = run_child({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                       "/usr/bin/prlimit", "--nproc=1", program},
                                      options);

    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.term_signal, 0) << "an abort instead of a message";
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("tarsek-fetch: cannot start a fetch: ", 0), 0U) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

// With descriptor 1 closed, the first socket opened would take its place
// and a body would go into the connection: nothing may be fetched at all.
TEST(Driver, AClosedStandardOutputEndsBeforeAnyFetch)
{
    TARSEK_REQUIRE_SANDBOX();
    auto server = server_on_443(test_ca(), Reply::ok("must not be fetched"));
    ChildOptions options;
    options.close_stdout = true;
    const ChildResult run = run_fetch({}, options);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.term_signal, 0);
    EXPECT_EQ(run.err, "tarsek-fetch: standard output is closed\n");
    EXPECT_EQ(server->connections(), 0U);
}

// The first fetch starts and hangs on a server that never answers; the
// second cannot start. The program must not wait for the first.
TEST(Driver, AFetchThatCannotStartEndsAtOnceWhileAnotherHangs)
{
    TARSEK_REQUIRE_SANDBOX();
    auto server = server_on_443(test_ca(), Reply::stalled());
    // The second start fails only once the first fetch is waiting for its
    // answer: the thread gate holds it until then.
    ThreadGate gate(TARSEK_THREAD_GATE_PATH, 2);
    ChildOptions options;
    options.timeout = 60s; // far past the limit below: waiting for the hanging fetch shows as a time-out
    options.env = gate.env();
    auto running = std::async(std::launch::async, [&options] { return run_fetch({}, options); });
    EXPECT_TRUE(server->await_requests(1, 30s)) << "the first fetch never reached the server";
    const auto released = Clock::now();
    gate.release();
    const ChildResult run = running.get();
    // From the failed start on, with room for sanitizers and a loaded machine.
    EXPECT_LT(Clock::now() - released, 10s) << "it did not end at once";
    EXPECT_FALSE(run.timed_out) << "it waited for the hanging fetch";
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.term_signal, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("tarsek-fetch: cannot start a fetch: ", 0), 0U) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(server->requests().size(), 1U) << "the first fetch should have been waiting for its answer";
}

} // namespace
} // namespace tarsek::testbed
