// Faults of the server and the network: each get ends promptly with
// libcurl's code for it and exactly the bytes that arrived, and the same
// object then fetches normally again.
#include "client_test.hpp"
#include "helpers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <latch>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace tarsek::testbed {
namespace {

using Clock = std::chrono::steady_clock;

// Every fault must end a get within this, or within this after the get's
// own timeout: room for sanitizers, valgrind and a loaded machine.
constexpr auto prompt = std::chrono::seconds(5);
// For gets that should not time out: a bound, not a setting under test.
constexpr std::int64_t generous_ms = 10000;

const std::string small = "0123456789abcdef";
const std::string big = pattern_body(std::size_t{1} << 20);
const std::string body_start = pattern_body(100);

struct FaultCase {
    const char* name;
    Reply reply;
    std::int64_t timeout_ms;
    CURLcode code;
    std::string bytes; // what get() returns
};

// Rows print as their names in test output.
void PrintTo(const FaultCase& c, std::ostream* out)
{
    *out << c.name;
}

const std::vector<FaultCase>& fault_cases()
{
    static const std::vector<FaultCase> cases = {
        {"cut_small", Reply::truncated(small, 5), generous_ms, CURLE_PARTIAL_FILE, small.substr(0, 5)},
        {"cut_before_body", Reply::truncated(small, 0), generous_ms, CURLE_PARTIAL_FILE, ""},
        {"cut_big", Reply::truncated(big, 700001), generous_ms, CURLE_PARTIAL_FILE, big.substr(0, 700001)},
        {"stall", Reply::stalled(), 200, CURLE_OPERATION_TIMEDOUT, ""},
        // The timeout counts from the get's start: it leaves the body's start
        // ample time to arrive first, valgrind included.
        {"stall_mid_body", Reply::raw_then_hold("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + body_start), 3000,
         CURLE_OPERATION_TIMEDOUT, body_start},
        {"empty_reply", Reply::empty(), generous_ms, CURLE_GOT_NOTHING, ""},
        // libcurl takes an answer without a status line for HTTP/0.9, which
        // it refuses.
        {"not_http", Reply::raw_bytes(std::string("\0\x01\x02\xfe\xff\r\n\r\n", 9)), generous_ms,
         CURLE_UNSUPPORTED_PROTOCOL, ""},
        {"bad_length", Reply::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\nhi"), generous_ms,
         CURLE_WEIRD_SERVER_REPLY, ""},
        {"bad_chunk", Reply::raw_bytes("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"), generous_ms,
         CURLE_RECV_ERROR, ""},
        {"cut_chunk", Reply::raw_bytes("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"), generous_ms,
         CURLE_PARTIAL_FILE, "ab"},
        {"cut_head", Reply::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"), generous_ms, CURLE_PARTIAL_FILE, ""},
    };
    return cases;
}

// One object through the fault and then a good get: nothing of a failed
// get may spoil the next.
void expect_fault_then_recovery(TestServer& server, Scheme scheme, const std::string& url, std::int64_t timeout_ms,
                                CURLcode code, const std::string& bytes)
{
    const std::string good = pattern_body(5000);
    server.route("/good", Reply::ok(good));
    Curl client = client_for(scheme);
    client.timeout(timeout_ms);
    const auto start = Clock::now();
    const std::string got = client.get(url);
    const auto timeout =
        code == CURLE_OPERATION_TIMEDOUT ? std::chrono::milliseconds(timeout_ms) : std::chrono::milliseconds(0);
    EXPECT_LT(Clock::now() - start, timeout + prompt);
    EXPECT_EQ(client.rescode, code);
    EXPECT_EQ(got.size(), bytes.size());
    EXPECT_TRUE(got == bytes);

    // Whatever the fault was, the server is whole again for the good get.
    server.set_handshake(TestServer::Handshake::complete);
    client.timeout(generous_ms);
    EXPECT_TRUE(client.get(server.url(scheme, "/good")) == good);
    EXPECT_EQ(client.rescode, CURLE_OK);
}

class Faults : public ::testing::TestWithParam<std::tuple<FaultCase, Scheme>> {};

TEST_P(Faults, EndWithCodeAndExactBytesThenRecover)
{
    const auto& [c, scheme] = GetParam();
    TestServer server;
    server.route("/fault", c.reply);
    // libcurl's and OpenSSL's one-time set-up, slow under valgrind, is paid
    // here and not inside a row's timeout.
    (void)client_for(scheme).get(server.url(scheme, "/"));
    expect_fault_then_recovery(server, scheme, server.url(scheme, "/fault"), c.timeout_ms, c.code, c.bytes);
}

INSTANTIATE_TEST_SUITE_P(Table, Faults, over_both_schemes(fault_cases()), RowAndSchemeName());

TEST(ConnectionFaults, NothingListeningMeansCouldNotConnect)
{
    const LoopbackSocket closed = loopback_socket(0, false);
    TestServer server;
    for (const Scheme scheme : {Scheme::http, Scheme::https}) {
        SCOPED_TRACE(::testing::PrintToString(scheme));
        const std::string url = (scheme == Scheme::http ? "http" : "https") + std::string("://127.0.0.1:") +
                                std::to_string(closed.port) + "/";
        expect_fault_then_recovery(server, scheme, url, generous_ms, CURLE_COULDNT_CONNECT, "");
    }
}

TEST(ConnectionFaults, HandshakeCutOff)
{
    TestServer server;
    server.set_handshake(TestServer::Handshake::cut);
    expect_fault_then_recovery(server, Scheme::https, server.https_url("/good"), generous_ms, CURLE_SSL_CONNECT_ERROR,
                               "");
}

TEST(ConnectionFaults, PlainAnswerToAClientHello)
{
    TestServer server;
    server.set_handshake(TestServer::Handshake::answer_plain,
                         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nplain");
    expect_fault_then_recovery(server, Scheme::https, server.https_url("/good"), generous_ms, CURLE_SSL_CONNECT_ERROR,
                               "");
    // The fault met was the one meant: a ClientHello (a TLS handshake
    // record) answered in clear text, then the good get.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0].raw.substr(0, 1), "\x16");
    EXPECT_EQ(requests[1].target, "/good");
}

// Timeouts must fire on every thread at once: libcurl may use no signals
// here, and one thread's timer must not end or hold up another's transfer.
// Timers that held one another up would take the threads' timeouts one
// after another, far past the limit; at once they take one timeout, with
// room for valgrind's threads running one at a time.
TEST(ConnectionFaults, StalledTransfersOnManyThreadsAllTimeOut)
{
    TestServer server;
    server.route("/stall", Reply::stalled());
    constexpr std::size_t threads = 16;
    constexpr auto timeout = std::chrono::seconds(1);
    static_assert(timeout + 2 * prompt < threads * timeout, "the limit must tell timeouts at once from one by one");
    std::vector<CURLcode> codes(threads, CURLE_OK);
    std::vector<std::string> bodies(threads, "unset");
    std::latch ready(threads + 1);
    Clock::time_point released;
    {
        std::vector<std::jthread> workers;
        for (std::size_t t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                const Scheme scheme = t % 2 == 0 ? Scheme::http : Scheme::https;
                Curl client = client_for(scheme);
                client.timeout(std::chrono::milliseconds(timeout).count());
                const std::string url = server.url(scheme, "/stall");
                ready.arrive_and_wait();
                bodies[t] = client.get(url);
                codes[t] = client.rescode;
            });
        }
        released = Clock::now();
        ready.arrive_and_wait();
    }
    EXPECT_LT(Clock::now() - released, timeout + 2 * prompt) << "the timeouts held one another up";
    for (std::size_t t = 0; t < threads; ++t) {
        EXPECT_EQ(codes[t], CURLE_OPERATION_TIMEDOUT) << "thread " << t;
        EXPECT_EQ(bodies[t], "") << "thread " << t;
    }
}

} // namespace
} // namespace tarsek::testbed
