// tarsek::Batch, judged on the wire: its two limits, one HTTP/2 connection
// for many requests, the pool's rule for connections made under other TLS
// settings, a client's requests in order, done() queueing more, and the
// ways a run ends early (an exception, cancel(), the batch's end).
#include "client_test.hpp"
#include "h2_server.hpp"
#include "helpers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarsek::testbed {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each request of a run gets a body of its own, so that one in the wrong
// client shows.
std::string body_for(std::size_t i)
{
    return pattern_body(1000 + i, static_cast<unsigned>(i));
}

class ManyGets : public ::testing::TestWithParam<Scheme> {};

// 200 gets, 20 at once (and no limit per host): the server holds the first
// 20 answers until all 20 are in, which proves that many run together, and
// never has more than 20 in hand; every client gets its own body.
TEST_P(ManyGets, RunTwentyAtOnceEachIntoItsOwnClient)
{
    constexpr std::size_t count = 200;
    TestServer server;
    for (std::size_t i = 0; i < count; ++i) {
        server.route("/r" + std::to_string(i), Reply::ok(body_for(i)));
    }
    server.hold(20, 30s);
    std::vector<Curl> clients(count);
    Batch batch;
    batch.maxrunning(20).maxperhost(0);
    for (std::size_t i = 0; i < count; ++i) {
        clients[i].sslvalidate(GetParam() == Scheme::http);
        batch.get(clients[i], server.url(GetParam(), "/r" + std::to_string(i)));
    }
    std::size_t ended = 0;
    batch.run([&ended](Curl&) { ++ended; });

    EXPECT_TRUE(server.held_all()) << "20 requests were never in flight at once";
    EXPECT_LE(server.most_at_once(), 20U);
    EXPECT_EQ(ended, count);
    for (std::size_t i = 0; i < count; ++i) {
        const Curl& client = clients[i];
        EXPECT_EQ(client.rescode, CURLE_OK) << i << ": " << client.errortext;
        EXPECT_EQ(client.httpstatus, 200) << i;
        EXPECT_TRUE(client.body == body_for(i)) << i << ": " << client.body.size() << " bytes";
        EXPECT_EQ(client.bodybytes, static_cast<std::int64_t>(body_for(i).size())) << i;
        EXPECT_EQ(client.lasturl, server.url(GetParam(), "/r" + std::to_string(i)));
    }
}

INSTANTIATE_TEST_SUITE_P(BothSchemes, ManyGets, ::testing::Values(Scheme::http, Scheme::https),
                         ::testing::PrintToStringParamName());

// Over HTTP/1.1, six connections to one host at most, reused from request
// to request on a server that keeps them.
TEST(BatchLimits, SixConnectionsPerHostOverHttp1)
{
    TestServer::Options options;
    options.keep_alive = true;
    TestServer server(options);
    server.route("/", Reply::ok("answer").with_delay(5ms));
    std::vector<Curl> clients(200);
    Batch batch;
    batch.maxperhost(6);
    for (Curl& client : clients) {
        batch.get(client, server.http_url("/"));
    }
    batch.run();
    for (const Curl& client : clients) {
        EXPECT_EQ(client.body, "answer") << client.errortext;
    }
    EXPECT_LE(server.most_connections_at_once(), 6U);
    EXPECT_LE(server.connections(), 6U);
    EXPECT_EQ(server.request_count(), 200U);
}

// Over HTTP/2, requests to one origin are streams of one connection.
TEST(BatchLimits, OneConnectionOverHttp2)
{
    if (!H2Server::program()) {
        GTEST_SKIP() << "no nghttpd program (Debian: apt-get install nghttp2-server)";
    }
    const H2Server server;
    server.put("/page", "over h2");
    std::vector<Curl> clients(50);
    Batch batch;
    for (Curl& client : clients) {
        batch.get(client.sslvalidate(false), server.url("/page"));
    }
    batch.run();
    for (const Curl& client : clients) {
        EXPECT_EQ(client.body, "over h2") << client.errortext;
    }
    ASSERT_TRUE(server.await_log(":path: /page", 10s));
    const std::string log = server.log();
    std::size_t handshakes = 0;
    for (std::size_t at = log.find("handshake completed"); at != std::string::npos;
         at = log.find("handshake completed", at + 1)) {
        ++handshakes;
    }
    EXPECT_EQ(handshakes, 1U) << log;
}

// A connection made with the checks off is never used for a request with
// them on: the second client, queued once the first has finished and left
// its connection idle in the pool, makes its own and fails the checks.
TEST(BatchPool, NeverReusesAConnectionMadeUnderOtherTlsSettings)
{
    TestServer::Options options = self_signed_options();
    options.keep_alive = true;
    TestServer server(options);
    server.route("/", Reply::ok("self-signed"));
    Curl unchecked;
    unchecked.sslvalidate(false);
    Curl checked;
    Batch batch;
    batch.get(unchecked, server.https_url("/"));
    batch.run([&](Curl& client) {
        if (&client == &unchecked) {
            batch.get(checked, server.https_url("/"));
        }
    });
    EXPECT_EQ(unchecked.body, "self-signed");
    EXPECT_EQ(unchecked.rescode, CURLE_OK) << unchecked.errortext;
    EXPECT_EQ(checked.rescode, CURLE_PEER_FAILED_VERIFICATION) << checked.errortext;
    EXPECT_EQ(checked.body, "");
    EXPECT_EQ(server.connections(), 2U);
    EXPECT_EQ(server.request_count(), 1U);
}

// One client queued three times: one request at a time on the wire, in
// the order queued, each seen by done() with its own fields; requests of
// two clients run at once (the server holds both answers until both are
// in).
TEST(BatchOrder, OneClientRunsItsRequestsInTurn)
{
    TestServer server;
    server.route("/1", Reply::ok("one").with_delay(20ms));
    server.route("/2", Reply::ok("two").with_delay(20ms));
    server.route("/3", Reply::ok("three").with_delay(20ms));
    Curl client;
    Batch batch;
    batch.get(client, server.http_url("/1")).get(client, server.http_url("/2")).get(client, server.http_url("/3"));
    std::vector<std::string> seen;
    batch.run([&](Curl& ended) { seen.push_back(ended.body + " " + ended.lasturl); });
    EXPECT_EQ(seen, (std::vector<std::string>{"one " + server.http_url("/1"), "two " + server.http_url("/2"),
                                              "three " + server.http_url("/3")}));
    std::vector<std::string> targets;
    for (const Request& request : server.requests()) {
        targets.push_back(request.target);
    }
    EXPECT_EQ(targets, (std::vector<std::string>{"/1", "/2", "/3"}));
    EXPECT_EQ(server.most_at_once(), 1U) << "a client's requests overlapped";

    server.clear_records();
    server.hold(2, 30s);
    Curl other;
    batch.get(client, server.http_url("/1")).get(other, server.http_url("/2"));
    batch.run();
    EXPECT_TRUE(server.held_all()) << "two clients' requests did not run at once";
    EXPECT_EQ(client.body, "one");
    EXPECT_EQ(other.body, "two");
}

// done() may queue more: a crawl three levels deep, each page's links
// fetched once, on clients made as they are found.
TEST(BatchCrawl, DoneQueuesTheLinksItFinds)
{
    TestServer server;
    const std::vector<std::string> pages = {"/", "/a", "/b", "/a/1", "/a/2", "/b/1", "/b/2"};
    server.route("/", Reply::ok("/a /b"));
    server.route("/a", Reply::ok("/a/1 /a/2"));
    server.route("/b", Reply::ok("/b/1 /b/2 /a"));
    for (const char* leaf : {"/a/1", "/a/2", "/b/1", "/b/2"}) {
        server.route(leaf, Reply::ok("leaf"));
    }
    std::deque<Curl> clients(1);
    std::set<std::string> queued = {"/"};
    Batch batch;
    batch.get(clients.front(), server.http_url("/"));
    batch.run([&](Curl& page) {
        ASSERT_EQ(page.rescode, CURLE_OK) << page.errortext;
        std::istringstream links(page.body);
        for (std::string link; links >> link;) {
            if (link.front() == '/' && queued.insert(link).second) {
                batch.get(clients.emplace_back(), server.http_url(link));
            }
        }
    });
    EXPECT_EQ(queued, std::set<std::string>(pages.begin(), pages.end()));
    EXPECT_EQ(clients.size(), pages.size());
    std::multiset<std::string> fetched;
    for (const Request& request : server.requests()) {
        fetched.insert(request.target);
    }
    EXPECT_EQ(fetched, std::multiset<std::string>(pages.begin(), pages.end()));
}

// The requests of a run that ends early: those running end with `code` and
// `text`, those still queued never ran.
void expect_ended(const std::vector<Curl>& running, const std::vector<Curl>& queued, const char* text)
{
    for (const Curl& client : running) {
        EXPECT_EQ(client.rescode, CURLE_ABORTED_BY_CALLBACK) << client.errortext;
        EXPECT_EQ(client.errortext, text);
    }
    for (const Curl& client : queued) {
        EXPECT_EQ(client.rescode, CURLE_OK) << "a queued request ran: " << client.errortext;
        EXPECT_EQ(client.lasturl, "");
    }
}

// An exception from done() or from a stream sink ends the run and comes
// out of run(): the other running requests are stopped, the queued ones
// dropped, and the batch runs again afterwards.
TEST(BatchStop, AnExceptionFromDoneOrASinkEndsTheRunAndIsThrown)
{
    TestServer server;
    server.route("/quick", Reply::ok("quick"));
    server.route("/slow", Reply::ok("slow").with_delay(60s));
    for (const bool from_sink : {false, true}) {
        SCOPED_TRACE(from_sink ? "from a sink" : "from done");
        Curl quick;
        std::vector<Curl> slow(3);
        std::vector<Curl> queued(2);
        Batch batch;
        batch.maxrunning(4);
        for (Curl& client : slow) {
            batch.get(client, server.http_url("/slow"));
        }
        if (from_sink) {
            batch.stream(quick, server.http_url("/quick"),
                         [](std::string_view) -> bool { throw std::runtime_error("from the sink"); });
        } else {
            batch.get(quick, server.http_url("/quick"));
        }
        for (Curl& client : queued) {
            batch.get(client, server.http_url("/quick"));
        }
        EXPECT_THROW(batch.run([](Curl& client) {
            if (client.body == "quick") {
                throw std::runtime_error("from done");
            }
        }),
                     std::runtime_error);
        if (from_sink) {
            EXPECT_EQ(quick.rescode, CURLE_WRITE_ERROR);
            EXPECT_EQ(quick.errortext, "the caller's sink threw an exception");
        } else {
            EXPECT_EQ(quick.rescode, CURLE_OK) << quick.errortext;
        }
        expect_ended(slow, queued, "the batch was stopped by an exception");

        Curl after;
        batch.get(after, server.http_url("/quick"));
        batch.run();
        EXPECT_EQ(after.body, "quick") << after.errortext;
    }
}

// cancel() from another thread, once the answers are surely in flight (the
// server has all the requests): run() returns at once, done() is called
// for none, and a cancel while nothing runs does nothing.
TEST(BatchStop, CancelFromAnotherThreadEndsTheRunAtOnce)
{
    TestServer server;
    server.route("/slow", Reply::ok("slow").with_delay(60s));
    server.route("/quick", Reply::ok("quick"));
    std::vector<Curl> slow(5);
    std::vector<Curl> queued(3);
    Batch batch;
    batch.maxrunning(5);
    for (Curl& client : slow) {
        batch.get(client, server.http_url("/slow"));
    }
    for (Curl& client : queued) {
        batch.get(client, server.http_url("/quick"));
    }
    std::atomic<bool> in_flight{false};
    Clock::time_point cancelled;
    std::thread canceller([&] {
        in_flight = server.await_requests(slow.size(), 30s);
        cancelled = Clock::now();
        batch.cancel();
    });
    std::size_t ended = 0;
    batch.run([&ended](Curl&) { ++ended; });
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - cancelled);
    canceller.join();
    ASSERT_TRUE(in_flight) << "the requests never reached the server";
    // libcurl waits up to a second at a time; cancel() wakes it.
    EXPECT_LT(took.count(), 500) << "ms from cancel() to the end of run()";
    EXPECT_EQ(ended, 0U);
    expect_ended(slow, queued, "the batch was cancelled");

    batch.cancel();
    Curl after;
    batch.get(after, server.http_url("/quick"));
    batch.run();
    EXPECT_EQ(after.body, "quick") << after.errortext;
}

// A batch destroyed with requests queued never runs them; one moved from
// hands them over.
TEST(BatchLife, DestroyedItRunsNothingMovedItHandsOver)
{
    TestServer server;
    server.route("/", Reply::ok("ran"));
    Curl dropped;
    {
        Batch batch;
        batch.get(dropped, server.http_url("/"));
    }
    EXPECT_EQ(server.connections(), 0U);
    EXPECT_EQ(dropped.lasturl, "");

    Curl moved;
    Batch from;
    from.maxrunning(1).get(moved, server.http_url("/"));
    Batch to(std::move(from));
    from.run();
    EXPECT_EQ(server.connections(), 0U) << "the moved-from batch ran a request";
    to.run();
    EXPECT_EQ(moved.body, "ran") << moved.errortext;
}

// run() inside its own run is refused, and the outer run goes on.
TEST(BatchLife, RunInsideItsOwnRunIsRefused)
{
    TestServer server;
    server.route("/", Reply::ok("ran"));
    Curl client;
    Batch batch;
    batch.get(client, server.http_url("/"));
    bool refused = false;
    batch.run([&](Curl&) {
        try {
            batch.run();
        } catch (const std::logic_error&) {
            refused = true;
        }
    });
    EXPECT_TRUE(refused);
    EXPECT_EQ(client.body, "ran");
}

} // namespace
} // namespace tarsek::testbed
