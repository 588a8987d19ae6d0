// The real tarsek-fetch program, fetching its fixed https address from a
// test server that the sandbox's /etc/hosts and CA store make genuine.
#include "child_process.hpp"
#include "helpers.hpp"
#include "sandboxed.hpp"
#include "test_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace tarsek::testbed {
namespace {

using namespace std::chrono_literals;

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

TEST(Driver, PrintsTheFourBodiesInStartOrder)
{
    TARSEK_REQUIRE_SANDBOX();
    for (const std::string& body : std::vector<std::string>{"hello from the test server", "ends with a line end\n",
                                                            std::string("nul\0inside", 10)}) {
        auto server = server_on_443(test_ca(), Reply::ok(body));
        // Answered last-first, so the fetch started last finishes first.
        server->hold(4, all_four_within, {3, 2, 1, 0});
        const ChildResult run = run_fetch();
        EXPECT_TRUE(server->held_all());
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.out, times_four(body + "\n\n"));
        EXPECT_EQ(run.err, "");

        const auto requests = server->requests();
        ASSERT_EQ(requests.size(), 4U);
        for (const auto& request : requests) {
            EXPECT_EQ(request.target, "/");
            EXPECT_EQ(request.header_values("Host"), std::vector<std::string>{driver_host});
        }
        EXPECT_EQ(server->connections(), 4U);
    }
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

TEST(Driver, AReaderThatLeavesEarlyDoesNotMakeItHang)
{
    TARSEK_REQUIRE_SANDBOX();
    auto server = server_on_443(test_ca(), Reply::ok(std::string(1 << 20, 'x')));
    ChildOptions options;
    options.close_stdout_after = 1;
    options.timeout = 20s;
    const ChildResult run = run_fetch({}, options);
    EXPECT_FALSE(run.timed_out);
    EXPECT_TRUE(run.exit_code != 0 || run.term_signal != 0) << "a lost output was reported as success";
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
    // answer: the preloaded library holds it at this FIFO until we write.
    const TempDir scratch;
    const std::string gate_path = scratch.path() + "/gate";
    ASSERT_EQ(::mkfifo(gate_path.c_str(), 0600), 0) << errno_text(errno);
    Fd gate(::open(gate_path.c_str(), O_RDWR | O_CLOEXEC)); // never blocks, and keeps the FIFO open
    ASSERT_GE(gate.get(), 0) << errno_text(errno);
    ChildOptions options;
    options.timeout = 20s;
    options.env = {std::string("LD_PRELOAD=") + TARSEK_FAILING_THREAD_PATH, "TARSEK_FAIL_THREAD_FROM=2",
                   "TARSEK_FAIL_THREAD_GATE=" + gate_path,
                   // The preloaded library comes before the sanitizer's runtime.
                   "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
    auto running = std::async(std::launch::async, [&options] { return run_fetch({}, options); });
    EXPECT_TRUE(server->await_requests(1, 10s)) << "the first fetch never reached the server";
    EXPECT_EQ(::write(gate.get(), "go", 1), 1) << errno_text(errno);
    gate.reset(); // without a writer left, the gate opens even if the byte was missed
    const ChildResult run = running.get();
    EXPECT_FALSE(run.timed_out) << "it waited for the hanging fetch";
    EXPECT_LT(run.elapsed, 5s);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.term_signal, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("tarsek-fetch: cannot start a fetch: ", 0), 0U) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(server->requests().size(), 1U) << "the first fetch should have been waiting for its answer";
}

} // namespace
} // namespace tarsek::testbed
