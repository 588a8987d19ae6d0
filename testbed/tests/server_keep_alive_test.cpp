// Keep-alive connections and numbered answers: request after request on a
// connection, with the curl program as the client where connection reuse
// must be real, with a bare socket where the exact bytes matter.
#include "curl_tool.hpp"
#include "raw_socket.hpp"
#include "test_server.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarsek::testbed {
namespace {

// Checks how long a connection lives when the server runs with keep_alive set, and how numbered
// routes count across connections. The curl case runs over both schemes and compares connection
// ids in the server's records to see which requests shared one. The wire case sends pipelined
// requests in a single write and compares every byte that comes back. Route counters carry on from
// one connection to the next, so the expected numbers depend on the order of the requests.
TestServer::Options keep_alive()
{
    TestServer::Options options;
    options.keep_alive = true;
    return options;
}

class KeepAlive : public ::testing::TestWithParam<Scheme> {};

TEST_P(KeepAlive, OneConnectionServesEveryGetUntilAnAnswerClosesIt)
{
    TARSEK_REQUIRE_CURL_TOOL();
    TestServer server(keep_alive());
    server.route("/a", Reply::ok("A"));
    server.route("/n", Reply::numbered("n"));
    server.route("/last", Reply::ok("bye").with_close());
    const Scheme scheme = GetParam();
    // One curl run fetches its URLs in turn, reusing the connection while
    // the server keeps it open.
    const ChildResult run = run_curl({server.url(scheme, "/a"), server.url(scheme, "/n"), server.url(scheme, "/n"),
                                      server.url(scheme, "/last"), server.url(scheme, "/n")});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // Bodies in the order of the URLs: "A", "n1", "n2", "bye", "n3". The last shows that the count
    // belongs to the route, since it goes on over the new connection.
    EXPECT_EQ(run.out, "An1n2byen3");
    EXPECT_EQ(server.connections(), 2U) << "a new connection only after the closing answer";
    const std::vector<Request> requests = server.requests();
    ASSERT_EQ(requests.size(), 5U);
    // The first four, including the closing answer itself, share a connection; the fifth had to
    // open another.
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(requests[i].connection, requests[0].connection) << i;
        EXPECT_EQ(requests[i].tls, scheme == Scheme::https);
    }
    EXPECT_NE(requests[4].connection, requests[0].connection);

    server.route("/n", Reply::numbered("again"));
    EXPECT_EQ(run_curl({server.url(scheme, "/n")}).out, "again1") << "a new route counts afresh";
}

INSTANTIATE_TEST_SUITE_P(Schemes, KeepAlive, ::testing::Values(Scheme::http, Scheme::https),
                         [](const auto& info) { return info.param == Scheme::http ? "http" : "https"; });

TEST(KeepAliveWire, PipelinedRequestsAreAnsweredInTurnUntilOneAsksToClose)
{
    TestServer server(keep_alive());
    server.route("/up", Reply::ok("ok"));
    server.route("/n", Reply::numbered("n"));
    const std::string post = "POST /up HTTP/1.1\r\nContent-Length: 5\r\n\r\n";
    const std::string get = "GET /n HTTP/1.1\r\n\r\n";
    // The close option stands second in a list, so the server has to look at each item of the
    // header.
    const std::string closing = "GET /n HTTP/1.1\r\nConnection: keep-alive, close\r\n\r\n";
    Socket socket(server.http_port());
    // All in one write, so only Content-Length tells the server that the body ends after "hello"
    // and the next request begins.
    ASSERT_TRUE(socket.send(post + "hello" + get + closing + get));
    EXPECT_EQ(socket.read_to_end(), "HTTP/1.1 200 \r\nContent-Length: 2\r\n\r\nok"
                                    "HTTP/1.1 200 \r\nContent-Length: 2\r\n\r\nn1"
                                    "HTTP/1.1 200 \r\nContent-Length: 2\r\nConnection: close\r\n\r\nn2");
    const std::vector<Request> requests = server.requests();
    ASSERT_EQ(requests.size(), 3U) << "nothing read after the request that closed";
    // The raw record holds the head alone; the body is kept apart.
    EXPECT_EQ(requests[0].raw, post);
    EXPECT_EQ(requests[0].body, "hello");
    EXPECT_EQ(requests[1].raw, get);
    EXPECT_EQ(requests[1].body_size, 0U);
    EXPECT_EQ(requests[2].raw, closing);
    EXPECT_EQ(requests[2].connection, requests[0].connection);

    // HTTP/1.0 and a fault end the connection too; the fault without saying so.
    server.route("/cut", Reply::truncated("0123456789", 3));
    // HTTP/1.0 closes by default, so the GET behind it goes unanswered. The count stands at 2 from
    // the pipelined requests, hence n3.
    EXPECT_EQ(exchange(server.http_port(), "GET /n HTTP/1.0\r\n\r\n" + get),
              "HTTP/1.1 200 \r\nContent-Length: 2\r\nConnection: close\r\n\r\nn3");
    // Ten bytes are announced and three sent, with no Connection header to warn that the end is
    // near.
    EXPECT_EQ(exchange(server.http_port(), "GET /cut HTTP/1.1\r\n\r\n" + get),
              "HTTP/1.1 200 \r\nContent-Length: 10\r\n\r\n012");
}

} // namespace
} // namespace tarsek::testbed
