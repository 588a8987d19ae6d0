// The test server's scripted faults, and how it copes with clients that
// misbehave or vanish, checked on the wire on 127.0.0.1.
#include "testbed_fixtures.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace tarsek::testbed;
using Clock = std::chrono::steady_clock;

TEST(TestServer, FaultsEndTheConnectionAsScripted)
{
    TestServer server({localhost_credentials()});
    const std::string body = binary_body(100 * 1024);
    // The head still promises all 102400 bytes while only the first 1000 body bytes are sent;
    // truncate_after does not count the head.
    Reply truncated = Reply::ok(body);
    truncated.fault = Reply::Fault::truncate;
    truncated.truncate_after = 1000;
    server.route("/truncate", truncated);
    Reply empty;
    empty.fault = Reply::Fault::close_without_reply;
    server.route("/empty", empty);
    Reply raw;
    raw.fault = Reply::Fault::raw;
    // The explicit length keeps the NUL, where a plain literal would stop at "not". It adds up as
    // 17 for the status line, 20 for the header line, 2 for the blank line and 7 for the body. The
    // promised 99 bytes never come, and the server must send the text as it stands.
    raw.raw = std::string("HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\nnot\0all", 46);
    server.route("/raw", raw);

    for (bool tls : {true, false}) {
        SCOPED_TRACE(tls ? "https" : "http");
        {
            auto client = connect(server, tls);
            Response response = client->get("/truncate");
            EXPECT_FALSE(response.complete);
            EXPECT_EQ(response.status, 200);
            EXPECT_EQ(response.header("Content-Length"), std::to_string(body.size()));
            EXPECT_EQ(response.body, body.substr(0, 1000));
            EXPECT_EQ(client->last_end(), End::eof);
        }
        {
            auto client = connect(server, tls);
            // Sent by hand rather than with get(), since there is no response to parse: the test
            // wants the bare bytes up to the end of the connection.
            ASSERT_TRUE(client->send("GET /empty HTTP/1.1\r\nHost: x\r\n\r\n"));
            EXPECT_EQ(client->read_to_end(), "");
            EXPECT_EQ(client->last_end(), End::eof);
        }
        {
            auto client = connect(server, tls);
            ASSERT_TRUE(client->send("GET /raw HTTP/1.1\r\nHost: x\r\n\r\n"));
            EXPECT_EQ(client->read_to_end(), raw.raw);
            EXPECT_EQ(client->last_end(), End::eof);
        }
    }
    // Three requests on each of two ports. A request is recorded even when its scripted answer is
    // cut short or never sent.
    EXPECT_EQ(server.requests().size(), 6u);
}

TEST(TestServer, DelayHoldsTheAnswerBack)
{
    TestServer server({localhost_credentials()});
    Reply slow = Reply::ok("late");
    slow.delay = 300ms;
    server.route("/slow", slow);
    for (bool tls : {true, false}) {
        auto client = connect(server, tls);
        // Taken after connecting, so handshake time cannot help to reach the 300 ms. Only a lower
        // bound is checked, which a slow machine cannot break.
        const auto start = Clock::now();
        Response response = client->get("/slow");
        EXPECT_GE(Clock::now() - start, 300ms);
        EXPECT_EQ(response.body, "late");
    }
}

TEST(TestServer, StallOutlastsTheClientAndStopStillIsPrompt)
{
    // Held by pointer so that the test can destroy the server at a chosen moment while its clients
    // are still alive.
    auto server = std::make_unique<TestServer>(TestServer::Options{localhost_credentials()});
    Reply stall;
    stall.fault = Reply::Fault::stall;
    server->route("/stall", stall);
    Reply slow = Reply::ok("never");
    slow.delay = 60s;
    server->route("/slow", slow);

    {
        // A client with its own short timeout gives up; nothing arrived.
        auto client = connect(*server, true);
        // Shortened only after connecting, so the handshake keeps the default timeout.
        client->set_timeout(300ms);
        Response response = client->get("/stall");
        EXPECT_FALSE(response.complete);
        EXPECT_EQ(client->last_end(), End::timeout);
    }

    // Stop while connections sit in a stall and in a delay, on both ports.
    std::vector<std::unique_ptr<Client>> waiting;
    for (const char* target : {"/stall", "/slow"}) {
        for (bool tls : {true, false}) {
            waiting.push_back(connect(*server, tls));
            ASSERT_TRUE(waiting.back()->send("GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        }
    }
    // One request came from the client that gave up and four from the waiting ones. Without this
    // wait the server could be stopped before it had read them, and the test would not show that a
    // stall or a delay can be interrupted.
    ASSERT_TRUE(await_requests(*server, 5));
    const auto start = Clock::now();
    server.reset();
    // Far below the 60 s delay, so passing means that the destructor did not sit out the delay or
    // the stall.
    EXPECT_LT(Clock::now() - start, 5s);
    for (auto& client : waiting) {
        EXPECT_EQ(client->read_to_end(), "");
        // Either a plain end or an error will do, as long as the server ended the connection and
        // the client did not run into its own timeout.
        EXPECT_NE(client->last_end(), End::timeout); // the server closed it
    }
}

TEST(TestServer, CloseDuringHandshakeCutsOnlyTls)
{
    TestServer server({localhost_credentials()});
    server.route("/", Reply::ok("up"));
    server.set_close_during_handshake(true);

    Client cut(server.https_port(), test_ca().cert_pem());
    EXPECT_FALSE(cut.connected());
    EXPECT_EQ(Client(server.http_port()).get("/").body, "up");
    // The connection cut in its handshake counts as well, but it never got as far as a request, so
    // only the plain one is recorded.
    EXPECT_EQ(server.connections(), 2u);
    EXPECT_EQ(server.requests().size(), 1u);

    // The switch works on a running server: the next TLS client completes its handshake.
    server.set_close_during_handshake(false);
    Client whole(server.https_port(), test_ca().cert_pem());
    ASSERT_TRUE(whole.connected());
    EXPECT_EQ(whole.get("/").body, "up");
}

TEST(TestServer, BadOrAbandonedRequestsEndOnlyTheirConnection)
{
    TestServer server({localhost_credentials()});
    server.route("/", Reply::ok("fine"));
    struct Case {
        const char* name;
        std::string sent;
        int status; // 0: the server just waits for the rest or closes
    };
    // "huge head" sends 2097152 bytes of one header with no line end, so only a size limit can
    // produce the 431. In "body then next" the second request starts right after the 5 bytes of
    // "hello"; a server that ignored the body would read "helloGET" as a method.
    const Case cases[] = {
        {"garbage", "\x16\x03\x01 not http\r\n\r\n", 400},
        {"no version", "GET /\r\n\r\n", 400},
        {"bad header", "GET / HTTP/1.1\r\nno colon here\r\n\r\n", 400},
        {"bad length", "GET / HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", 400},
        {"huge head", "GET / HTTP/1.1\r\nX-Big: " + std::string(2 << 20, 'a'), 431},
        {"cut short", "GET / HTTP/1.1\r\nHost:", 0},
        {"body then next", "GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET / HTTP/1.1\r\n\r\n", 200},
        {"expect 100", "GET / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc", 200},
    };
    for (bool tls : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (tls ? " over https" : " over http"));
            auto client = connect(server, tls);
            ASSERT_TRUE(client->connected());
            // The result is left unchecked, because the server may refuse a huge head and close
            // before it has taken all of it.
            client->send(c.sent);
            if (c.status == 0)
                continue; // the client leaves mid-request
            Response response = client->read_response();
            EXPECT_EQ(response.status, c.status);
            if (c.status == 200) {
                EXPECT_EQ(response.body, "fine");
            }
        }
    }
    // Still serving, on both ports.
    EXPECT_EQ(connect(server, true)->get("/").body, "fine");
    EXPECT_EQ(connect(server, false)->get("/").body, "fine");
}

TEST(TestServer, ClientVanishingMidBodyCannotRaiseSigpipe)
{
    // Default disposition, so a SIGPIPE from any server thread ends the test
    // binary; restored afterwards.
    struct sigaction dfl = {}, old = {};
    dfl.sa_handler = SIG_DFL;
    // Done before the server starts. The disposition belongs to the whole process, so it covers
    // the server's threads too.
    sigaction(SIGPIPE, &dfl, &old);

    TestServer server({localhost_credentials()});
    // 32 MiB is far more than the 256 KiB read below, so the server is still in the middle of the
    // body when the client goes away.
    server.route("/big", Reply::ok(binary_body(32 << 20)));
    server.route("/small", Reply::ok("ok"));
    for (bool tls : {true, false}) {
        for (bool reset : {true, false}) {
            SCOPED_TRACE(std::string(tls ? "https" : "http") + (reset ? ", reset" : ", close"));
            auto client = connect(server, tls);
            ASSERT_TRUE(client->send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
            EXPECT_GE(client->read_at_least(256 * 1024).size(), 256u * 1024);
            // Covers both ways of leaving: a hard reset through abort(), or just destroying the
            // client.
            if (reset)
                client->abort();
            client.reset();
        }
    }
    // The server threads write into the dead connections meanwhile.
    std::this_thread::sleep_for(200ms);
    // Getting here at all means that no SIGPIPE ended the process; the answers show that both
    // ports survived the four broken transfers.
    EXPECT_EQ(connect(server, true)->get("/small").body, "ok");
    EXPECT_EQ(connect(server, false)->get("/small").body, "ok");
    sigaction(SIGPIPE, &old, nullptr);
}

} // namespace
