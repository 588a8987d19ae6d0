// Faults of the server and the network: each get ends promptly with
// libcurl's code for it and exactly the bytes that arrived, and the same
// object then fetches normally again.
#include "closed_port.hpp"
#include "local_server.hpp"
#include "raw_peer.hpp"
#include "tarsek/curl.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarsek::testbed {
namespace {

using Clock = std::chrono::steady_clock;

// Every fault must end a get well within this, timeouts included.
constexpr auto prompt = std::chrono::seconds(5);
// For gets that should not time out: a bound, not a setting under test.
constexpr std::int64_t generous_ms = 10000;

std::string pattern(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(i * 37 % 256);
    }
    return bytes;
}

Reply truncated(std::string body, std::size_t after)
{
    Reply reply = Reply::ok(std::move(body));
    reply.fault = Reply::Fault::truncate;
    reply.truncate_after = after;
    return reply;
}

Reply faulty(Reply::Fault fault, std::string raw = {})
{
    Reply reply;
    reply.fault = fault;
    reply.raw = std::move(raw);
    return reply;
}

TEST(Faults, EachEndsWithItsCodeAndExactBytesAndTheObjectRecovers)
{
    LocalServer local;
    TestServer& server = local.server;
    const std::string good = pattern(5000);
    server.route("/good", Reply::ok(good));

    const std::string small = "0123456789abcdef";
    const std::string big = pattern(std::size_t{1} << 20);
    server.route("/cut-small", truncated(small, 5));
    server.route("/cut-before-body", truncated(small, 0));
    server.route("/cut-big", truncated(big, 700001));
    server.route("/stall", faulty(Reply::Fault::stall));
    server.route("/empty-reply", faulty(Reply::Fault::close_without_reply));
    server.route("/not-http", faulty(Reply::Fault::raw, std::string("\0\x01\x02\xfe\xff\r\n\r\n", 9)));
    server.route("/bad-length", faulty(Reply::Fault::raw, "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\nhi"));
    server.route("/bad-chunk",
                 faulty(Reply::Fault::raw, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"));
    server.route("/cut-chunk",
                 faulty(Reply::Fault::raw, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"));
    server.route("/cut-head", faulty(Reply::Fault::raw, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"));

    ClosedPort closed;
    // The test server answers only once a whole request head is in, so
    // a plain answer to a ClientHello, and a stall midway through a body,
    // come from raw peers.
    RawPeer plain_answer("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nplain",
                         RawPeer::Read::first_bytes, RawPeer::After::close);
    const std::string body_start = pattern(100);
    RawPeer stall_mid_body("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + body_start, RawPeer::Read::head,
                           RawPeer::After::hold);

    struct Case {
        std::string name;
        Scheme scheme;
        std::string url;
        std::int64_t timeout_ms;
        bool cut_handshake;
        CURLcode code;
        std::string bytes;
    };
    std::vector<Case> cases;
    const auto add = [&](std::string name, Scheme scheme, std::string url, std::int64_t timeout_ms, bool cut_handshake,
                         CURLcode code, std::string bytes) {
        Case c;
        c.name = std::move(name);
        c.scheme = scheme;
        c.url = std::move(url);
        c.timeout_ms = timeout_ms;
        c.cut_handshake = cut_handshake;
        c.code = code;
        c.bytes = std::move(bytes);
        cases.push_back(std::move(c));
    };
    const auto on_server = [&](const std::string& path, std::int64_t timeout_ms, CURLcode code,
                               const std::string& bytes) {
        for (const Scheme scheme : {Scheme::http, Scheme::https}) {
            add(path, scheme, url_on(server, scheme, path), timeout_ms, false, code, bytes);
        }
    };
    on_server("/cut-small", generous_ms, CURLE_PARTIAL_FILE, small.substr(0, 5));
    on_server("/cut-before-body", generous_ms, CURLE_PARTIAL_FILE, "");
    on_server("/cut-big", generous_ms, CURLE_PARTIAL_FILE, big.substr(0, 700001));
    on_server("/stall", 200, CURLE_OPERATION_TIMEDOUT, "");
    on_server("/empty-reply", generous_ms, CURLE_GOT_NOTHING, "");
    // libcurl takes an answer without a status line for HTTP/0.9, which
    // it refuses.
    on_server("/not-http", generous_ms, CURLE_UNSUPPORTED_PROTOCOL, "");
    on_server("/bad-length", generous_ms, CURLE_WEIRD_SERVER_REPLY, "");
    on_server("/bad-chunk", generous_ms, CURLE_RECV_ERROR, "");
    on_server("/cut-chunk", generous_ms, CURLE_PARTIAL_FILE, "ab");
    on_server("/cut-head", generous_ms, CURLE_PARTIAL_FILE, "");
    const std::string refused = "://127.0.0.1:" + std::to_string(closed.port()) + "/";
    add("refused", Scheme::http, "http" + refused, generous_ms, false, CURLE_COULDNT_CONNECT, "");
    add("refused", Scheme::https, "https" + refused, generous_ms, false, CURLE_COULDNT_CONNECT, "");
    add("handshake cut", Scheme::https, server.https_url("/good"), generous_ms, true, CURLE_SSL_CONNECT_ERROR, "");
    add("plain answer to https", Scheme::https, plain_answer.url("https"), generous_ms, false, CURLE_SSL_CONNECT_ERROR,
        "");
    add("stall mid-body", Scheme::http, stall_mid_body.url("http"), 1500, false, CURLE_OPERATION_TIMEDOUT, body_start);

    // One object through every fault: nothing of a failed get may spoil
    // the next.
    Curl client;
    client.sslvalidate(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.name << " over " << c.scheme);
        server.set_close_during_handshake(c.cut_handshake);
        client.timeout(c.timeout_ms);
        const auto start = Clock::now();
        const std::string got = client.get(c.url);
        EXPECT_LT(Clock::now() - start, prompt);
        EXPECT_EQ(client.rescode, c.code);
        EXPECT_EQ(got.size(), c.bytes.size());
        EXPECT_TRUE(got == c.bytes);
        server.set_close_during_handshake(false);

        client.timeout(generous_ms);
        EXPECT_TRUE(client.get(url_on(server, c.scheme, "/good")) == good);
        EXPECT_EQ(client.rescode, CURLE_OK);
    }
    // The raw peers' faults were the ones met: a ClientHello (a TLS
    // handshake record) and one plain request.
    const auto hellos = plain_answer.received();
    ASSERT_EQ(hellos.size(), 1U);
    EXPECT_EQ(hellos[0].substr(0, 1), "\x16");
    EXPECT_EQ(stall_mid_body.received().size(), 1U);
}

// Timeouts must fire on every thread at once: libcurl may use no signals
// here, and one thread's timer must not end or hold up another's transfer.
TEST(Faults, StalledTransfersOnManyThreadsAllTimeOut)
{
    LocalServer local;
    local.server.route("/stall", faulty(Reply::Fault::stall));
    constexpr std::size_t threads = 16;
    std::vector<CURLcode> codes(threads, CURLE_OK);
    std::vector<std::string> bodies(threads, "unset");
    const auto start = Clock::now();
    {
        std::vector<std::jthread> workers;
        for (std::size_t t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                Curl client;
                client.sslvalidate(false).timeout(200);
                bodies[t] = client.get(url_on(local.server, t % 2 == 0 ? Scheme::http : Scheme::https, "/stall"));
                codes[t] = client.rescode;
            });
        }
    }
    EXPECT_LT(Clock::now() - start, prompt);
    for (std::size_t t = 0; t < threads; ++t) {
        EXPECT_EQ(codes[t], CURLE_OPERATION_TIMEDOUT) << "thread " << t;
        EXPECT_EQ(bodies[t], "") << "thread " << t;
    }
}

} // namespace
} // namespace tarsek::testbed
