// The test server checked on the wire with a small raw-socket/OpenSSL client
// on 127.0.0.1: bodies, records, statuses, routes and options.
#include "testbed_fixtures.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tarsek::testbed;

TEST(TestServer, RouteBodiesArriveByteForByteOverBothPorts)
{
    struct Case {
        const char* path;
        std::string body;
    };
    // /nul needs its explicit length of 7, since a plain literal would end after "a". /empty
    // checks that a body of 0 bytes is still framed and leaves the connection usable for the next
    // path.
    const Case cases[] = {
        {"/text", "hello\n"},
        {"/nul", std::string("a\0b\0\0c\0", 7)},
        {"/empty", ""},
        {"/3MiB", binary_body(3 << 20)},   // head and body written separately
        {"/20MiB", binary_body(20 << 20)}, // TLS: encrypted and sent on two threads
    };
    TestServer server({localhost_credentials()});
    for (const Case& c : cases)
        server.route(c.path, Reply::ok(c.body));

    for (bool tls : {true, false}) {
        auto client = connect(server, tls);
        ASSERT_TRUE(client->connected());
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.path) + (tls ? " over https" : " over http"));
            Response response = client->get(c.path);
            // Fatal on purpose: after a partial body the next answer on this connection could not
            // be told apart from leftovers.
            ASSERT_TRUE(response.complete);
            EXPECT_EQ(response.status_line, "HTTP/1.1 200 OK");
            EXPECT_EQ(response.header("Content-Length"), std::to_string(c.body.size()));
            // Compared inside EXPECT_TRUE so that a mismatch prints a size instead of up to 20 MiB
            // of binary data.
            EXPECT_TRUE(response.body == c.body) << "body differs, " << response.body.size() << " bytes";
        }
    }
    EXPECT_EQ(server.connections(), 2u); // one keep-alive connection per port
}

TEST(TestServer, RecordsRequestsExactlyWithTheirConnections)
{
    TestServer server({localhost_credentials()});
    server.route("/a", Reply::ok("A"));
    // The query string is part of the route key, so a request for /b?q=1 matches this text as a
    // whole.
    server.route("/b?q=1", Reply::ok("B"));

    // The two spellings of one header name and the spaces around "two" are deliberate: the record
    // must keep the names as sent, trim the values and leave the raw text untouched.
    const std::string first = "GET /a HTTP/1.1\r\nHost: localhost\r\nX-Multi: one\r\nx-multi:  two \r\n\r\n";
    const std::string second = "HEAD /a HTTP/1.1\r\nHost: localhost\r\n\r\n";
    const std::string third = "GET /b?q=1 HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    {
        Client tls(server.https_port(), test_ca().cert_pem());
        ASSERT_TRUE(tls.connected());
        ASSERT_TRUE(tls.send(first));
        EXPECT_EQ(tls.read_response().body, "A");
        ASSERT_TRUE(tls.send(second));
        // A HEAD answer states the length of the GET body, 1 for "A", but carries no body. The
        // reader has to be told, or it would wait for that byte.
        Response head = tls.read_response(/*head_only=*/true);
        EXPECT_EQ(head.header("Content-Length"), "1");
        ASSERT_TRUE(tls.send(third));
        Response last = tls.read_response();
        EXPECT_EQ(last.body, "B");
        EXPECT_EQ(last.header("Connection"), "close");
        // Connection: close in the third request makes the server end the connection, so this read
        // finishes with eof.
        EXPECT_EQ(tls.read_to_end(), ""); // nothing after the HEAD answer's head, then the end
        EXPECT_EQ(tls.last_end(), End::eof);
    }
    {
        // Two pipelined requests in one write get two answers, in order.
        Client plain(server.http_port());
        // /nothing has no route, so its 404 also shows which of the two answers came second.
        ASSERT_TRUE(plain.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
        EXPECT_EQ(plain.read_response().body, "A");
        EXPECT_EQ(plain.read_response().status, 404);
    }

    // Works on a copy, so the checks below see one fixed state. Indexes 0 to 2 are the TLS
    // requests and 3 and 4 the pipelined plain ones.
    std::vector<Request> requests = server.requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0].raw, first);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/a");
    EXPECT_EQ(requests[0].version, "HTTP/1.1");
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"Host", "localhost"}, {"X-Multi", "one"}, {"x-multi", "two"}};
    EXPECT_EQ(requests[0].headers, headers);
    // The lookup ignores case and returns the values in the order they arrived, although the
    // stored names keep their own spelling.
    EXPECT_EQ(requests[0].header_values("X-MULTI"), (std::vector<std::string>{"one", "two"}));
    EXPECT_TRUE(requests[0].header_values("Absent").empty());
    EXPECT_EQ(requests[1].raw, second);
    EXPECT_EQ(requests[1].method, "HEAD");
    EXPECT_EQ(requests[2].raw, third);
    EXPECT_EQ(requests[2].target, "/b?q=1");

    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(requests[i].tls);
        EXPECT_EQ(requests[i].connection, 1u);
    }
    EXPECT_FALSE(requests[3].tls);
    EXPECT_EQ(requests[3].connection, 2u);
    EXPECT_EQ(requests[4].connection, 2u);
    EXPECT_EQ(requests[4].target, "/nothing");
    EXPECT_EQ(server.connections(), 2u);

    // Clearing sets the count back to 0 but not the numbering. The next connection is therefore
    // number 3 while connections() says 1.
    server.clear_records();
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(server.connections(), 0u);
    EXPECT_EQ(Client(server.http_port()).get("/a").body, "A");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].connection, 3u); // ids stay unique across a clear
    EXPECT_EQ(server.connections(), 1u);

    // Turning off the recording drops only the requests; connections are still counted.
    TestServer unrecorded({.credentials = localhost_credentials(), .record_requests = false});
    unrecorded.route("/a", Reply::ok("A"));
    EXPECT_EQ(Client(unrecorded.http_port()).get("/a").body, "A");
    EXPECT_TRUE(unrecorded.requests().empty());
    EXPECT_EQ(unrecorded.connections(), 1u);
}

TEST(TestServer, StatusesRedirectsAndHandler)
{
    TestServer server({localhost_credentials()});
    server.route("/moved", Reply::redirect("/target", "moved\n", 301));
    // No status is given here, and the table below expects 302 for it.
    server.route("/found", Reply::redirect("https://localhost/elsewhere", ""));
    server.route("/teapot", Reply::status_with(418, "short and stout"));

    struct Case {
        const char* target;
        const char* status_line;
        const char* location;
        const char* body;
    };
    // An empty location means that no such header is expected. 418 shows the phrase "Unknown" for
    // a status the server has no text for, and /missing is the built-in answer when neither a
    // route nor a handler applies.
    const Case defaults[] = {
        {"/moved", "HTTP/1.1 301 Moved Permanently", "/target", "moved\n"},
        {"/found", "HTTP/1.1 302 Found", "https://localhost/elsewhere", ""},
        {"/teapot", "HTTP/1.1 418 Unknown", "", "short and stout"},
        {"/missing", "HTTP/1.1 404 Not Found", "", "not found\n"},
    };
    auto client = connect(server, true);
    for (const Case& c : defaults) {
        SCOPED_TRACE(c.target);
        Response response = client->get(c.target);
        ASSERT_TRUE(response.complete);
        EXPECT_EQ(response.status_line, c.status_line);
        EXPECT_EQ(response.header("Location"), c.location);
        EXPECT_EQ(response.body, c.body);
    }

    // The handler answers what no route does; routes still win.
    server.set_handler([](const Request& request) {
        if (request.target == "/throw")
            throw std::runtime_error("handler failed");
        Reply reply = Reply::status_with(500, "for " + request.target);
        reply.headers.emplace_back("X-Handled", request.tls ? "tls" : "plain");
        return reply;
    });
    // /moved still gets its routed answer although a handler is set. /throw shows that an
    // exception becomes a 500 with its message as the body and that the connection goes on
    // serving. The location column is not compared in this loop.
    const Case handled[] = {
        {"/moved", "HTTP/1.1 301 Moved Permanently", "/target", "moved\n"},
        {"/missing", "HTTP/1.1 500 Internal Server Error", "", "for /missing"},
        {"/throw", "HTTP/1.1 500 Internal Server Error", "", "handler failed"},
    };
    for (const Case& c : handled) {
        SCOPED_TRACE(c.target);
        Response response = client->get(c.target);
        EXPECT_EQ(response.status_line, c.status_line);
        EXPECT_EQ(response.body, c.body);
    }
    // No route matches /x, so the handler answers, and it sees that this client came in over TLS.
    EXPECT_EQ(client->get("/x").header("X-Handled"), "tls");

    // A null handler brings back the built-in 404.
    server.set_handler(nullptr);
    EXPECT_EQ(client->get("/missing").body, "not found\n");
}

TEST(TestServer, ConcurrentClientsAndLiveRouteChanges)
{
    TestServer server({localhost_credentials()});
    server.route("/", Reply::ok("v0"));
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // t is captured by value because the loop changes it; even numbers use https and odd ones
        // http, three threads each. Everything else is shared by reference and outlives the
        // threads, which are joined below.
        threads.emplace_back([&, t] {
            auto client = connect(server, t % 2 == 0);
            for (int i = 0; i < 20; ++i) {
                Response response = client->get("/");
                if (response.complete && response.body.size() == 2 && response.body[0] == 'v')
                    ++good;
            }
        });
    }
    // i % 10 keeps every version two characters long, so 10 and 20 both give "v0". A reader can
    // then accept any version and still notice a torn or mixed body.
    for (int i = 1; i <= 20; ++i)
        server.route("/", Reply::ok("v" + std::to_string(i % 10)));
    for (std::thread& thread : threads)
        thread.join();
    // Read only after the joins, when no thread can add to it. Six clients with 20 requests each
    // give 120, all on six kept connections.
    EXPECT_EQ(good.load(), 6 * 20);
    EXPECT_EQ(server.requests().size(), 6u * 20);
    EXPECT_EQ(server.connections(), 6u);
}

TEST(TestServer, RejectsUnusableOptions)
{
    EXPECT_THROW(TestServer({}), std::runtime_error); // no credentials
    Credentials mismatched = localhost_credentials();
    // A valid key, but from another certificate, so the pair does not match.
    mismatched.key_pem = test_ca().issue({"other"}).key_pem;
    EXPECT_THROW(TestServer({mismatched}), std::runtime_error);
    EXPECT_THROW(TestServer({localhost_credentials(), "localhost"}), std::runtime_error); // not a literal

    TestServer first({localhost_credentials()});
    // first still holds this port, so a second server cannot listen on it.
    EXPECT_THROW(TestServer({localhost_credentials(), "127.0.0.1", first.https_port()}), std::runtime_error);
    // With the last option false there is no plain port, and http_port() stays 0.
    TestServer tls_only({localhost_credentials(), "127.0.0.1", 0, 0, false});
    EXPECT_EQ(tls_only.http_port(), 0);
    EXPECT_EQ(tls_only.https_url("/x"), "https://127.0.0.1:" + std::to_string(tls_only.https_port()) + "/x");
    // A target without a leading slash gets one: "y" becomes "/y".
    EXPECT_EQ(first.http_url("y"), "http://127.0.0.1:" + std::to_string(first.http_port()) + "/y");
}

} // namespace
