// retries(), progress() and cancel(), judged on the wire against answers the
// server gives by script ("503, 503, 200", a connection closed after the
// head): what is tried again and how often, what a retry sends, how long it
// waits, what the progress function is told, and how soon a cancel ends a
// request wherever it is.
#include "client_test.hpp"
#include "helpers.hpp"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <future>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarsek::testbed {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::chrono::milliseconds since(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

Reply busy()
{
    return Reply::status_with(503, "busy");
}

// How a try fails, before the answer that ends the script.
enum class Failure { refused, busy, too_many, gone_after_head, nothing, not_found, self_signed };

struct RetryRow {
    const char* name;
    const char* method;
    Failure failure;
    long retries;
    long attempts;      // tries made
    std::size_t served; // requests that reached the server
    CURLcode code;
    long status;
};

void PrintTo(const RetryRow& row, std::ostream* out)
{
    *out << row.name;
}

const RetryRow retry_rows[] = {
    {"busy_get", "GET", Failure::busy, 3, 3, 3, CURLE_OK, 200},
    {"busy_get_once", "GET", Failure::busy, 1, 2, 2, CURLE_OK, 503},
    {"busy_head", "HEAD", Failure::busy, 3, 3, 3, CURLE_OK, 200},
    {"busy_put", "PUT", Failure::busy, 3, 3, 3, CURLE_OK, 200},
    {"busy_delete", "DELETE", Failure::busy, 3, 3, 3, CURLE_OK, 200},
    {"busy_post", "POST", Failure::busy, 3, 1, 1, CURLE_OK, 503},
    {"busy_patch", "PATCH", Failure::busy, 3, 1, 1, CURLE_OK, 503},
    {"busy_get_no_retries", "GET", Failure::busy, 0, 1, 1, CURLE_OK, 503},
    {"too_many_get", "GET", Failure::too_many, 3, 3, 3, CURLE_OK, 200},
    {"gone_after_head_get", "GET", Failure::gone_after_head, 3, 3, 3, CURLE_OK, 200},
    {"gone_after_head_post", "POST", Failure::gone_after_head, 3, 1, 1, CURLE_PARTIAL_FILE, 200},
    {"nothing_get", "GET", Failure::nothing, 3, 3, 3, CURLE_OK, 200},
    {"nothing_post", "POST", Failure::nothing, 3, 1, 1, CURLE_GOT_NOTHING, 0},
    {"not_found_get", "GET", Failure::not_found, 3, 1, 1, CURLE_OK, 404},
    {"refused_get", "GET", Failure::refused, 2, 3, 0, CURLE_COULDNT_CONNECT, 0},
    {"refused_post", "POST", Failure::refused, 2, 3, 0, CURLE_COULDNT_CONNECT, 0},
    {"self_signed_get", "GET", Failure::self_signed, 3, 1, 0, CURLE_PEER_FAILED_VERIFICATION, 0},
};

class Retries : public ::testing::TestWithParam<RetryRow> {};

// Two failing answers, then 200 (or a refused port, or a server nothing
// trusts, throughout): how many tries the client makes, how many reach the
// server, and the last try's fields.
TEST_P(Retries, TryAgainOnlyWhatIsSafe)
{
    const RetryRow& row = GetParam();
    TestServer server;
    TestServer stranger(self_signed_options());
    const LoopbackSocket closed = loopback_socket(0, false);
    Reply failing = busy();
    switch (row.failure) {
    case Failure::busy: break;
    case Failure::too_many: failing = Reply::status_with(429, "slow down"); break;
    case Failure::gone_after_head: failing = Reply::truncated("the body", 0); break;
    case Failure::nothing: failing.fault = Reply::Fault::close_without_reply; break;
    case Failure::not_found: failing = Reply::status_with(404, "not here"); break;
    case Failure::refused:
    case Failure::self_signed: break;
    }
    server.script("/", {failing, failing, Reply::ok("at last")});
    std::string url = server.http_url("/");
    if (row.failure == Failure::refused) {
        url = "http://127.0.0.1:" + std::to_string(closed.port) + "/";
    } else if (row.failure == Failure::self_signed) {
        url = stranger.https_url("/");
    }
    Curl client;
    client.retries(row.retries).retrydelay(1);
    const std::string body = client.request(row.method, url, std::string(row.method) == "POST" ? "form" : "");
    EXPECT_EQ(client.attempts, row.attempts);
    EXPECT_EQ(server.request_count(), row.served);
    EXPECT_EQ(client.rescode, row.code) << client.errortext;
    EXPECT_EQ(client.httpstatus, row.status);
    if (row.status == 200 && row.code == CURLE_OK && std::string(row.method) != "HEAD") {
        EXPECT_EQ(body, "at last");
    }
    if (row.served > 0) {
        EXPECT_EQ(client.lasturl, url) << "the fields describe the last try";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Retries, ::testing::ValuesIn(retry_rows),
                         [](const auto& info) { return std::string(info.param.name); });

// A Retry-After on a 503 or 429 is waited instead of the backoff: in
// seconds or as a date; one that would end past timeout() is no retry.
TEST(RetryAfter, IsWaitedInSecondsOrAsADateWithinTheTimeLimit)
{
    TestServer server;
    server.script("/seconds", {busy().with_header("Retry-After", "1"), Reply::ok("done")});
    server.script("/far", {busy().with_header("Retry-After", "30"), Reply::ok("not reached")});
    Curl client;
    client.retries(1).retrydelay(1);

    auto start = Clock::now();
    EXPECT_EQ(client.get(server.http_url("/seconds")), "done") << client.errortext;
    EXPECT_GE(since(start), 1000ms) << "the wait asked for";
    EXPECT_LT(since(start), 30s);
    EXPECT_EQ(client.attempts, 2);

    // A date is a moment, not a span: the get ends after it, however long
    // a busy machine took to read the answer that named it.
    char date[64];
    const std::time_t then = std::time(nullptr) + 4;
    std::tm utc{};
    ::gmtime_r(&then, &utc);
    ASSERT_GT(std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &utc), 0U);
    server.script("/date", {Reply::status_with(429, "later").with_header("Retry-After", date), Reply::ok("done")});
    start = Clock::now();
    EXPECT_EQ(client.get(server.http_url("/date")), "done") << client.errortext;
    EXPECT_GE(std::time(nullptr), then) << "the retry went out before the date";
    EXPECT_LT(since(start), 30s);
    EXPECT_EQ(client.attempts, 2);

    client.timeout(2000);
    start = Clock::now();
    EXPECT_EQ(client.get(server.http_url("/far")), "busy");
    EXPECT_LT(since(start), 20s) << "a wait past the limit is not made";
    EXPECT_EQ(client.attempts, 1);
    EXPECT_EQ(client.httpstatus, 503);
}

// What a retry sends: the same body again, a file read anew from its start;
// a download that is tried again leaves no temporary file and `path` whole.
TEST(RetrySends, TheSameBodyAFileAnewAndAWholeDownload)
{
    TestServer server;
    server.script("/put", {busy(), Reply::ok("stored")});
    server.script("/file", {busy(), Reply::ok("stored")});
    const std::string whole = pattern_body(300000);
    server.script("/down", {Reply::truncated(whole, 1000), Reply::ok(whole)});
    const TempDir dir;
    const std::string file = dir.path() + "/up";
    write_file(file, pattern_body(200000, 3));
    Curl client;
    client.retries(2).retrydelay(1);

    EXPECT_EQ(client.put(server.http_url("/put"), "the body"), "stored");
    EXPECT_EQ(client.upload(server.http_url("/file"), file), "stored");
    const std::string path = dir.path() + "/down";
    EXPECT_EQ(client.download(server.http_url("/down"), path), static_cast<std::int64_t>(whole.size()));
    EXPECT_EQ(client.attempts, 2);
    EXPECT_TRUE(read_file(path) == whole);
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_EQ(entry.path().extension(), "") << entry.path() << " left behind";
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 6U);
    EXPECT_EQ(requests[0].body, "the body");
    EXPECT_EQ(requests[1].body, "the body");
    EXPECT_TRUE(requests[2].body == pattern_body(200000, 3));
    EXPECT_TRUE(requests[3].body == pattern_body(200000, 3));
}

// A stream whose sink has taken bytes is not tried again; one whose failure
// came before any byte is.
TEST(RetryStream, OnlyWhileTheSinkHasNothing)
{
    TestServer server;
    server.script("/cut", {Reply::truncated(pattern_body(50000), 1000), Reply::ok("whole")});
    server.script("/empty", {Reply::status_with(503, ""), Reply::ok("whole")});
    Curl client;
    client.retries(2).retrydelay(1);
    std::string got;
    const auto sink = [&got](std::string_view chunk) {
        got.append(chunk);
        return true;
    };
    client.stream(server.http_url("/cut"), sink);
    EXPECT_EQ(client.rescode, CURLE_PARTIAL_FILE);
    EXPECT_EQ(client.attempts, 1);
    EXPECT_EQ(got.size(), 1000U);
    got.clear();
    client.stream(server.http_url("/empty"), sink);
    EXPECT_EQ(client.rescode, CURLE_OK) << client.errortext;
    EXPECT_EQ(client.attempts, 2);
    EXPECT_EQ(got, "whole");
}

// The progress function: figures that only grow within a try, the totals
// announced (-1 for a chunked body), a last call at the end of the try, a
// stop, and an exception thrown to the caller.
TEST(Progress, GrowsWithinATryAndKnowsTheTotals)
{
    TestServer server;
    const std::string body = pattern_body(500000);
    server.route("/length", Reply::ok(body).with_chunks_of(4096));
    server.route("/chunked", Reply::chunked(body).with_chunks_of(4093));
    server.route("/up", Reply::ok("ok"));
    for (const char* path : {"/length", "/chunked"}) {
        std::vector<Progress> seen;
        Curl client;
        client.progress([&seen](const Progress& now) {
            seen.push_back(now);
            return true;
        });
        EXPECT_TRUE(client.get(server.http_url(path)) == body) << path;
        ASSERT_FALSE(seen.empty()) << path;
        for (std::size_t i = 1; i < seen.size(); ++i) {
            EXPECT_GE(seen[i].received, seen[i - 1].received) << path;
        }
        EXPECT_EQ(seen.back().received, static_cast<std::int64_t>(body.size())) << path << ": the last call";
        EXPECT_EQ(seen.back().receivetotal, std::string(path) == "/length" ? std::int64_t(body.size()) : -1) << path;
        EXPECT_EQ(seen.back().sendtotal, 0) << path;
    }
    std::vector<Progress> sent;
    Curl client;
    client.progress([&sent](const Progress& now) {
        sent.push_back(now);
        return true;
    });
    EXPECT_EQ(client.post(server.http_url("/up"), std::string(100000, 'p')), "ok");
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().sent, 100000);
    EXPECT_EQ(sent.back().sendtotal, 100000);
}

TEST(Progress, FalseStopsAndAnExceptionGetsThrough)
{
    TestServer server;
    server.script("/", {Reply::ok(pattern_body(300000)).with_chunks_of(4096)});
    Curl client;
    client.retries(3).retrydelay(1).progress([](const Progress& now) { return now.received < 10000; });
    client.get(server.http_url("/"));
    EXPECT_EQ(client.rescode, CURLE_ABORTED_BY_CALLBACK);
    EXPECT_EQ(client.errortext, "stopped by the progress function");
    EXPECT_EQ(client.attempts, 1) << "a stop by the caller is not tried again";

    client.progress([](const Progress& now) -> bool {
        if (now.received > 0) {
            throw std::runtime_error("from the progress function");
        }
        return true;
    });
    EXPECT_THROW(client.get(server.http_url("/")), std::runtime_error);
    EXPECT_EQ(client.rescode, CURLE_ABORTED_BY_CALLBACK);
    EXPECT_EQ(client.errortext, "the progress function threw an exception");
    client.progress({});
    EXPECT_EQ(client.get(server.http_url("/")).size(), 300000U);
}

// While an answer is slow to come, the function is still told, about once
// a second: over a silence of three seconds, more than once.
TEST(Progress, IsToldWhileNothingArrives)
{
    TestServer server;
    server.route("/", Reply::ok("late").with_delay(3s));
    std::atomic<int> calls{0};
    Curl client;
    client.progress([&calls](const Progress& now) {
        if (now.received == 0) {
            ++calls;
        }
        return true;
    });
    EXPECT_EQ(client.get(server.http_url("/")), "late");
    EXPECT_GE(calls.load(), 3) << "calls during the silence";
}

// Where a request is when cancel() comes from another thread: connecting,
// in the body, or waiting to be tried again. Each ends at once, and the
// client runs its next request as ever.
enum class Where { connecting, body, between_retries };

void PrintTo(Where where, std::ostream* out)
{
    *out << (where == Where::connecting ? "connecting" : where == Where::body ? "body" : "between_retries");
}

class Cancel : public ::testing::TestWithParam<Where> {};

TEST_P(Cancel, EndsTheRequestAtOnce)
{
    TestServer server;
    server.route("/slow", Reply::stall_after(pattern_body(100000), 1000));
    server.script("/retry", {busy().with_header("Retry-After", "30"), Reply::ok("not reached")});
    server.route("/next", Reply::ok("next"));
    const LoopbackSocket silent = loopback_socket(); // listens, never answers a handshake
    Curl client;
    client.retries(1).sslvalidate(false);
    std::atomic<bool> tried{false};
    client.progress([&tried](const Progress& now) {
        tried = tried || (now.receivetotal > 0 && now.received == now.receivetotal);
        return true;
    });
    std::string url;
    switch (GetParam()) {
    case Where::connecting: url = "https://127.0.0.1:" + std::to_string(silent.port) + "/"; break;
    case Where::body: url = server.http_url("/slow"); break;
    case Where::between_retries: url = server.http_url("/retry"); break;
    }
    auto done = std::async(std::launch::async, [&client, &url] { return client.get(url); });

    // The barrier: the request is surely where the row says.
    switch (GetParam()) {
    case Where::connecting: {
        pollfd pending{silent.fd.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&pending, 1, 30000), 1) << "no connection came";
        break;
    }
    case Where::body: ASSERT_TRUE(server.await_requests(1, 30s)); break;
    case Where::between_retries:
        ASSERT_TRUE(server.await_requests(1, 30s));
        for (const auto until = Clock::now() + 30s; !tried && Clock::now() < until;) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(tried) << "the first try never ended";
        break;
    }
    const auto cancelled = Clock::now();
    client.cancel();
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    done.get();
    EXPECT_LT(since(cancelled), 500ms) << "from cancel() to the end of the request";
    EXPECT_EQ(client.rescode, CURLE_ABORTED_BY_CALLBACK);
    EXPECT_EQ(client.errortext, "the request was cancelled");
    EXPECT_EQ(client.attempts, 1);

    client.progress({});
    EXPECT_EQ(client.get(server.http_url("/next")), "next");
    EXPECT_EQ(client.rescode, CURLE_OK) << client.errortext;
}

INSTANTIATE_TEST_SUITE_P(Table, Cancel, ::testing::Values(Where::connecting, Where::body, Where::between_retries),
                         ::testing::PrintToStringParamName());

// A cancel while nothing runs touches nothing: the next request runs whole.
TEST(Cancel, WhileNothingRunsDoesNothing)
{
    TestServer server;
    server.route("/", Reply::ok("whole"));
    Curl client;
    client.cancel();
    EXPECT_EQ(client.get(server.http_url("/")), "whole");
    EXPECT_EQ(client.rescode, CURLE_OK);
}

// In a batch, a retry waits on the batch's clock: the thread goes on with
// the other requests, and the waiting one does not hold a place among the
// requests in flight. A client's own cancel() ends its request alone.
TEST(RetryBatch, WaitsWithoutHoldingTheBatchAndCancelEndsOneRequest)
{
    TestServer server;
    server.script("/waits", {busy().with_header("Retry-After", "1"), Reply::ok("after the wait")});
    server.route("/other", Reply::ok("meanwhile"));
    server.route("/slow", Reply::stall_after("never whole", 2));
    Curl waits;
    waits.retries(1);
    Curl other;
    Batch batch;
    batch.maxrunning(1).get(waits, server.http_url("/waits")).get(other, server.http_url("/other"));
    batch.run();
    EXPECT_EQ(waits.body, "after the wait") << waits.errortext;
    EXPECT_EQ(waits.attempts, 2);
    EXPECT_EQ(other.body, "meanwhile");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3U);
    EXPECT_EQ(requests[1].target, "/other") << "the other request ran while the first one waited";

    Curl slow;
    Curl quick;
    server.clear_records();
    batch.maxrunning(0).get(slow, server.http_url("/slow")).get(quick, server.http_url("/other"));
    std::thread canceller([&] {
        if (server.await_requests(2, 30s)) {
            slow.cancel();
        }
    });
    batch.run();
    canceller.join();
    EXPECT_EQ(slow.rescode, CURLE_ABORTED_BY_CALLBACK);
    EXPECT_EQ(slow.errortext, "the request was cancelled");
    EXPECT_EQ(quick.body, "meanwhile");
    EXPECT_EQ(quick.rescode, CURLE_OK);
}

} // namespace
} // namespace tarsek::testbed
