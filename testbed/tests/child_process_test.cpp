// run_child: exit codes, both streams, limits, timeouts and signals.
#include "child_process.hpp"
#include "helpers.hpp"

#include <csignal>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <optional>

#include <cerrno>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tb = tarsek::testbed;
using namespace std::chrono_literals;

namespace {

// GCC warns about designated initializers that leave members out.
tb::ChildOptions opts(std::chrono::milliseconds timeout, void (*tweak)(tb::ChildOptions&) = nullptr)
{
    tb::ChildOptions options;
    options.timeout = timeout;
    // tweak runs after the timeout is set, so it can override it. It is a plain function pointer,
    // which means only lambdas without captures fit.
    if (tweak != nullptr) {
        tweak(options);
    }
    return options;
}

} // namespace

TEST(RunChild, CapturesExitCodeAndBothStreamsConcurrently)
{
    // 1 MB on stderr before anything on stdout: reading one stream to its end
    // first would deadlock on the full stderr pipe.
    const auto r = tb::run_child({"/bin/sh", "-c",
                                  "head -c 1000000 /dev/zero | tr '\\0' e >&2; "
                                  "head -c 1000000 /dev/zero | tr '\\0' o; exit 7"},
                                 opts(20s));
    // A child stuck on a full pipe would be reported here as timed out after 20 s.
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 7);
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.out, std::string(1000000, 'o'));
    EXPECT_EQ(r.err, std::string(1000000, 'e'));
}

TEST(RunChild, GivesNoStdinAndPassesEnvironment)
{
    // cat returns at once only if its input is already at its end; otherwise the run would last
    // until the timeout. The empty stderr checked below also shows that cat had a valid stdin to
    // read.
    const auto r = tb::run_child({"/bin/sh", "-c", R"(cat; printf '%s|%s' "$TARSEK_A" "$HOME")"},
                                 opts(20s, [](tb::ChildOptions& o) {
                                     o.env = {"TARSEK_A=one", "HOME=/nowhere"};
                                 }));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "one|/nowhere");
    EXPECT_EQ(r.err, "");
}

TEST(RunChild, WritesStdoutToTheGivenFile)
{
    // Writes to /dev/full fail with ENOSPC, so echo's exit code and message prove that its stdout
    // really was the given file.
    const auto full =
        tb::run_child({"/bin/echo", "hello"}, opts(20s, [](tb::ChildOptions& o) { o.stdout_path = "/dev/full"; }));
    EXPECT_EQ(full.exit_code, 1);
    EXPECT_NE(full.err.find("No space left on device"), std::string::npos) << full.err;
    EXPECT_EQ(full.out, "");

    tb::TempDir dir;
    const std::string file = dir.path() + "/out.txt";
    tb::ChildOptions to_file = opts(20s);
    // Set directly and not through tweak, because a lambda would have to capture file.
    to_file.stdout_path = file;
    const auto plain = tb::run_child({"/bin/echo", "hello"}, to_file);
    EXPECT_EQ(plain.exit_code, 0);
    EXPECT_EQ(tb::read_file(file).value_or("<unreadable>"), "hello\n");

    // The same path is used again on purpose: the earlier "hello" must be gone. Both lines must
    // also survive in order, which would fail if the two streams wrote at separate offsets and
    // overwrote each other.
    to_file.stderr_to_stdout = true;
    const auto both = tb::run_child({"/bin/sh", "-c", "echo out; echo err >&2"}, to_file);
    EXPECT_EQ(both.exit_code, 0);
    EXPECT_EQ(tb::read_file(file).value_or("<unreadable>"), "out\nerr\n");
    EXPECT_EQ(both.err, "");
}

TEST(RunChild, StartsTheChildWithStdoutClosedWhenAsked)
{
    // The answer goes to stderr because stdout may be the closed descriptor.
    const std::vector<std::string> probe = {"/bin/sh", "-c",
                                            "if [ -e /proc/self/fd/1 ]; then echo open >&2; else echo closed >&2; fi"};
    const auto closed = tb::run_child(probe, opts(20s, [](tb::ChildOptions& o) { o.close_stdout = true; }));
    EXPECT_EQ(closed.exit_code, 0);
    EXPECT_EQ(closed.err, "closed\n");
    EXPECT_EQ(closed.out, "");

    // The control run: without the option the same probe has to report an open stdout, so "closed"
    // above is no accident of the probe.
    const auto open = tb::run_child(probe, opts(20s));
    EXPECT_EQ(open.err, "open\n");
}

TEST(RunChild, ClosesStdoutAfterLimitAndKeepsDrainingStderr)
{
    // After stdout goes away the shell writes 300 kB to stderr, more than a
    // pipe holds, so it only finishes if stderr is still read.
    const auto r = tb::run_child({"/bin/sh", "-c",
                                  "yes | head -c 10000000; "
                                  "head -c 300000 /dev/zero | tr '\\0' e >&2; exit 3"},
                                 opts(20s, [](tb::ChildOptions& o) { o.close_stdout_after = 4096; }));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 3);
    // ASSERT stops the test here if the size is off. The limit is exact: of the 10000000 bytes
    // offered, 4096 are kept.
    ASSERT_EQ(r.out.size(), 4096U);
    EXPECT_EQ(r.out.substr(0, 6), "y\ny\ny\n");
    EXPECT_EQ(r.err, std::string(300000, 'e'));
    EXPECT_LT(r.elapsed, 10s);
}

TEST(RunChild, ChildDiesOfSigpipeEvenWhenTheParentIgnoresIt)
{
    // libcurl users often ignore SIGPIPE; that must not carry over to children.
    struct sigaction ignore {
    }, previous{};
    // An ignored signal stays ignored across exec. If the child inherited this, yes would get a
    // write error and exit by itself, and term_signal would not be SIGPIPE.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
    const auto r = tb::run_child({"/usr/bin/yes"}, opts(20s, [](tb::ChildOptions& o) { o.close_stdout_after = 10; }));
    ::sigaction(SIGPIPE, &previous, nullptr);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.term_signal, SIGPIPE);
    EXPECT_EQ(r.exit_code, -1);
    // The limit of 10 bytes is five lines of "y" with their line breaks.
    EXPECT_EQ(r.out, "y\ny\ny\ny\ny\n");
}

TEST(RunChild, TimeoutKillsPromptlyAndReaps)
{
    const auto r = tb::run_child({"/bin/sleep", "60"}, opts(300ms));
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.term_signal, SIGKILL);
    // A child ended by a signal has no exit code, which is reported as -1.
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_GE(r.elapsed, 300ms);
    EXPECT_LT(r.elapsed, 5s);
    errno = 0;
    // With -1 and WNOHANG, waitpid asks about any child of this process: it returns 0 if one is
    // still running and its pid if one is a zombie. Only with no children left does it fail with
    // ECHILD.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "a child was left unreaped";
}

TEST(RunChild, ReturnsWhenTheChildExitsEvenIfAGrandchildHoldsThePipes)
{
    // The background sleep inherits both pipes and keeps them open for 5 s. Waiting for end of
    // file would take that long, so the 4 s bound below shows that the shell's own exit ends the
    // run.
    const auto r = tb::run_child({"/bin/sh", "-c", "echo hi; sleep 5 & exit 5"}, opts(20s));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 5);
    EXPECT_EQ(r.out, "hi\n");
    EXPECT_LT(r.elapsed, 4s);
}

TEST(RunChild, ConcurrentChildrenSeeOnlyTheirOwnStdio)
{
    // Four children started on four threads at once and alive together until
    // every one has started: pipes of one must not leak into another.
    constexpr int kThreads = 4;
    // The slots exist before the threads start, and each thread writes only its own, so no lock is
    // needed. They are read after the joins.
    std::vector<tb::ChildResult> results(kThreads);
    std::latch all_started(kThreads);
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&results, &all_started, i] {
            // The "sh" after the script becomes $0 and the number $1. $$ is the shell's pid, so ls
            // lists the shell's descriptors and not its own.
            tb::Child child({"/bin/sh", "-c", "cat >/dev/null; ls /proc/$$/fd; printf 'child %s' \"$1\" >&2", "sh",
                             std::to_string(i)},
                            opts(20s));
            // No input is closed until all four children exist. A write end leaked into a sibling
            // would then keep this cat from seeing the end of its input.
            all_started.arrive_and_wait();
            child.close_stdin();
            results[i] = child.wait();
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_FALSE(results[i].timed_out) << "another child held this one's input open";
        EXPECT_EQ(results[i].exit_code, 0) << results[i].err;
        EXPECT_EQ(results[i].out, "0\n1\n2\n");
        EXPECT_EQ(results[i].err, "child " + std::to_string(i));
    }
}

TEST(Child, LivesBesideTheCallerUntilItsInputEnds)
{
    tb::Child child({"/bin/sh", "-c", "echo ready; cat >/dev/null; echo bye; echo oops >&2; exit 4"});
    EXPECT_EQ(child.read_line(20s), "ready");
    // The shell is waiting in cat at this point, so nothing more may arrive. A "bye" here would
    // mean the input had ended too early.
    EXPECT_EQ(child.read_line(100ms), std::nullopt) << "a line before the input ended";
    child.close_stdin();
    const auto r = child.wait();
    EXPECT_EQ(r.exit_code, 4);
    // "ready" was already taken by read_line and must not turn up again in the result.
    EXPECT_EQ(r.out, "bye\n");
    EXPECT_EQ(r.err, "oops\n");
}

TEST(Child, GoingAwayKillsAndReapsIt)
{
    {
        // The inner block ends the Child's life before waitpid looks for leftovers. A sleep that
        // was not killed would still be running then.
        const tb::Child child({"/bin/sleep", "60"});
        EXPECT_GT(child.pid(), 0);
    }
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "a child was left unreaped";
}

TEST(RunChild, MissingProgramThrowsWithTheReason)
{
    // A try block is used because the message is checked as well: it must name the program and the
    // system's reason.
    try {
        tb::run_child({"/nonexistent/tarsek-no-such-program"});
        FAIL() << "expected std::runtime_error";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("/nonexistent/tarsek-no-such-program"), std::string::npos) << what;
        EXPECT_NE(what.find("No such file or directory"), std::string::npos) << what;
    }
    // An empty command has no program to start and is reported by the same exception type.
    EXPECT_THROW(tb::run_child({}), std::runtime_error);
    EXPECT_THROW(
        tb::run_child({"/bin/echo"}, opts(20s, [](tb::ChildOptions& o) { o.stdout_path = "/nonexistent/dir/out"; })),
        std::runtime_error);
}
