// connecttimeout() and stalltimeout(): the connect limit covers connecting
// and the TLS handshake and nothing after, the stall limit a pause in the
// bytes and not a slow answer; when several limits are set, the one that
// runs out first ends the request and errortext names it.
#include "client_test.hpp"
#include "helpers.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace tarsek::testbed {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A limit that ran out ends the request well within this, from the call,
// valgrind included.
constexpr auto prompt = std::chrono::seconds(10);
// A limit set so that it never decides.
constexpr std::int64_t far_ms = 30000;

milliseconds since(Clock::time_point start)
{
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

// A port whose kernel completes the TCP handshake from the backlog but
// where nothing is ever accepted: a ClientHello, or a request, goes
// unanswered.
std::string silent_url(const LoopbackSocket& silent, Scheme scheme)
{
    return (scheme == Scheme::http ? "http" : "https") + std::string("://127.0.0.1:") + std::to_string(silent.port) +
           "/";
}

// The first byte the client sent on the connection waiting in the silent
// port's backlog; -1 when there is none.
int first_byte_waiting(const LoopbackSocket& silent)
{
    const Fd connection(::accept4(silent.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.ok()) {
        return -1;
    }
    pollfd readable{connection.get(), POLLIN, 0};
    unsigned char byte = 0;
    if (::poll(&readable, 1, 1000) != 1 || ::recv(connection.get(), &byte, 1, 0) != 1) {
        return -1;
    }
    return byte;
}

TEST(ConnectLimit, EndsAHandshakeNobodyAnswers)
{
    const LoopbackSocket silent = loopback_socket();
    const std::string url = silent_url(silent, Scheme::https);
    Curl client = client_for(Scheme::https);
    client.connecttimeout(300);
    const auto start = Clock::now();
    EXPECT_EQ(client.get(url), "");
    const milliseconds took = since(start);
    EXPECT_EQ(client.rescode, CURLE_OPERATION_TIMEDOUT) << client.errortext;
    EXPECT_TRUE(client.errortext.starts_with("connect limit of 300 ms ran out: ")) << client.errortext;
    EXPECT_EQ(client.httpstatus, 0);
    EXPECT_EQ(client.lasturl, url);
    EXPECT_GE(took, milliseconds(250));
    EXPECT_LT(took, prompt);
    // The wait was the handshake: TCP was connected and a ClientHello (a TLS
    // handshake record) went out.
    EXPECT_EQ(first_byte_waiting(silent), 0x16);
}

class ConnectLimitOnly : public ::testing::TestWithParam<Scheme> {};

// The wait for the answer is not connecting: an answer that comes later
// than the connect limit is whole. The limit leaves room for a handshake
// under valgrind, where both ends take hundreds of milliseconds.
TEST_P(ConnectLimitOnly, LeavesALateAnswerAlone)
{
    const Scheme scheme = GetParam();
    TestServer server;
    const std::string body = pattern_body(300 << 10);
    server.route("/late", Reply::ok(body).with_delay(milliseconds(2000)));
    Curl client = client_for(scheme);
    client.connecttimeout(1500);
    EXPECT_TRUE(client.get(server.url(scheme, "/late")) == body);
    EXPECT_EQ(client.rescode, CURLE_OK) << client.errortext;
    EXPECT_EQ(client.errortext, "");
}

INSTANTIATE_TEST_SUITE_P(Schemes, ConnectLimitOnly, ::testing::Values(Scheme::http, Scheme::https),
                         ::testing::PrintToStringParamName());

// Where a request waits while the limits run.
enum class Wait {
    handshake,             // https to the silent port: no ServerHello
    answer,                // http to the silent port: connected, no answer
    handshake_after_a_hop, // a late redirect, then the silent https port
};

struct RaceCase {
    const char* name;
    Wait wait;
    std::int64_t connect_ms;
    std::int64_t total_ms;
    const char* text;   // what errortext starts with
    milliseconds least; // the request lasts at least this
};

// Rows print as their names in test output.
void PrintTo(const RaceCase& c, std::ostream* out)
{
    *out << c.name;
}

const RaceCase race_cases[] = {
    {"connect_first", Wait::handshake, 300, far_ms, "connect limit of 300 ms ran out: ", milliseconds(250)},
    {"total_first", Wait::handshake, far_ms, 300, "time limit of 300 ms ran out: ", milliseconds(250)},
    // Once connected only the total limit runs.
    {"connected", Wait::answer, 300, 1500, "time limit of 1500 ms ran out: ", milliseconds(1400)},
    // The first hop, over plain http so that even a slow run connects at
    // once, took 800 ms of the 1500: what is left of the total is shorter
    // than the connect limit at the second.
    {"total_left", Wait::handshake_after_a_hop, 1000, 1500, "time limit of 1500 ms ran out", milliseconds(1400)},
};

class ConnectRace : public ::testing::TestWithParam<RaceCase> {};

TEST_P(ConnectRace, TheFirstToRunOutIsNamed)
{
    const RaceCase& c = GetParam();
    const LoopbackSocket silent = loopback_socket();
    TestServer server;
    std::string url = silent_url(silent, c.wait == Wait::answer ? Scheme::http : Scheme::https);
    if (c.wait == Wait::handshake_after_a_hop) {
        server.route("/hop", Reply::redirect(url, "").with_delay(milliseconds(800)));
        url = server.http_url("/hop");
    }
    Curl client = client_for(Scheme::https);
    client.connecttimeout(c.connect_ms).timeout(c.total_ms).followredirects(1);
    const auto start = Clock::now();
    EXPECT_EQ(client.get(url), "");
    const milliseconds took = since(start);
    EXPECT_EQ(client.rescode, CURLE_OPERATION_TIMEDOUT) << client.errortext;
    EXPECT_TRUE(client.errortext.starts_with(c.text)) << client.errortext;
    EXPECT_GE(took, c.least);
    EXPECT_LT(took, prompt);
}

INSTANTIATE_TEST_SUITE_P(Table, ConnectRace, ::testing::ValuesIn(race_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A body of 2000 bytes whose server stops after the first 1000.
const std::string whole = pattern_body(2000);
const std::string half = whole.substr(0, 1000);

struct StallCase {
    const char* name;
    Reply reply;
    long status;       // what httpstatus shows
    std::string bytes; // what get() returns
};

void PrintTo(const StallCase& c, std::ostream* out)
{
    *out << c.name;
}

const std::vector<StallCase>& stall_cases()
{
    static const std::vector<StallCase> cases = {
        {"no_answer", Reply::stalled(), 0, ""},
        {"mid_head", Reply::raw_then_hold("HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n"), 200, ""},
        {"mid_body", Reply::stall_after(whole, half.size()), 200, half},
    };
    return cases;
}

class StallLimit : public ::testing::TestWithParam<std::tuple<StallCase, Scheme>> {};

// Whatever the server stopped in, the request ends once nothing has moved
// for the limit, with the bytes that did arrive.
TEST_P(StallLimit, EndsWhenNothingMoves)
{
    const auto& [c, scheme] = GetParam();
    TestServer server;
    server.route("/", c.reply);
    Curl client = client_for(scheme);
    client.stalltimeout(500);
    const auto start = Clock::now();
    const std::string got = client.get(server.url(scheme, "/"));
    const milliseconds took = since(start);
    EXPECT_EQ(client.rescode, CURLE_OPERATION_TIMEDOUT) << client.errortext;
    EXPECT_EQ(client.errortext, "no data moved for 500 ms");
    EXPECT_TRUE(got == c.bytes) << got.size() << " bytes";
    EXPECT_EQ(client.httpstatus, c.status);
    EXPECT_GE(took, milliseconds(450));
    EXPECT_LT(took, prompt);
}

INSTANTIATE_TEST_SUITE_P(Table, StallLimit, over_both_schemes(stall_cases()), RowAndSchemeName());

// One byte every 200 ms for 3 s: slower than the stall limit allows for the
// whole body, never a pause as long as it.
const std::string trickled = pattern_body(15);
Reply trickle()
{
    return Reply::ok(trickled).with_trickle(1, milliseconds(200));
}

class StallLimitTrickle : public ::testing::TestWithParam<Scheme> {};

TEST_P(StallLimitTrickle, KeepsASlowBodyAlive)
{
    const Scheme scheme = GetParam();
    TestServer server;
    server.route("/", trickle());
    Curl client = client_for(scheme);
    client.stalltimeout(1000);
    const auto start = Clock::now();
    EXPECT_TRUE(client.get(server.url(scheme, "/")) == trickled);
    EXPECT_EQ(client.rescode, CURLE_OK) << client.errortext;
    EXPECT_GE(since(start), milliseconds(2800)) << "the body came faster than a trickle";
}

INSTANTIATE_TEST_SUITE_P(Schemes, StallLimitTrickle, ::testing::Values(Scheme::http, Scheme::https),
                         ::testing::PrintToStringParamName());

struct StallRaceCase {
    const char* name;
    Reply (*reply)();
    std::int64_t stall_ms;
    std::int64_t total_ms;
    const char* text;        // what errortext starts with
    const std::string* sent; // the body the server means to send
    // Bytes surely came before the limit: the half body goes out at once,
    // while a trickle's first byte may come after a slow handshake (under
    // valgrind) has eaten the total limit.
    bool some_bytes;
};

void PrintTo(const StallRaceCase& c, std::ostream* out)
{
    *out << c.name;
}

const StallRaceCase stall_race_cases[] = {
    {"stall_first", [] { return Reply::stall_after(whole, half.size()); }, 500, far_ms, "no data moved for 500 ms",
     &half, true},
    {"total_first", trickle, 1000, 2500, "time limit of 2500 ms ran out: ", &trickled, false},
};

class StallRace : public ::testing::TestWithParam<StallRaceCase> {};

// Both limits set: a pause ends the request at the stall limit, a trickle
// at the total one; the bytes that came are returned either way.
TEST_P(StallRace, TheFirstToRunOutIsNamed)
{
    const StallRaceCase& c = GetParam();
    TestServer server;
    server.route("/", c.reply());
    Curl client = client_for(Scheme::https);
    client.stalltimeout(c.stall_ms).timeout(c.total_ms);
    const auto start = Clock::now();
    const std::string got = client.get(server.https_url("/"));
    EXPECT_LT(since(start), prompt);
    EXPECT_EQ(client.rescode, CURLE_OPERATION_TIMEDOUT) << client.errortext;
    EXPECT_TRUE(client.errortext.starts_with(c.text)) << client.errortext;
    EXPECT_TRUE(!c.some_bytes || !got.empty());
    EXPECT_TRUE(c.sent->starts_with(got)) << got.size() << " bytes that were not sent";
}

INSTANTIATE_TEST_SUITE_P(Table, StallRace, ::testing::ValuesIn(stall_race_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each hop waits most of the limit before it answers: together longer
// than the limit, each alone shorter. libcurl looks in about once a second
// while idle, so each wait is over a second for one look to fall in the
// second hop's wait after the limit from the first hop's start.
TEST(StallLimitHops, CountAfreshAtEachHop)
{
    TestServer server;
    server.route("/first", Reply::redirect("/second", "").with_delay(milliseconds(1400)));
    server.route("/second", Reply::ok("second hop").with_delay(milliseconds(1400)));
    Curl client;
    client.stalltimeout(2200).followredirects(1);
    EXPECT_EQ(client.get(server.http_url("/first")), "second hop");
    EXPECT_EQ(client.rescode, CURLE_OK) << client.errortext;
    EXPECT_EQ(server.request_count(), 2U);
}

} // namespace
} // namespace tarsek::testbed
