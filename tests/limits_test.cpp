// bodylimit(): a body may hold at most that many bytes, whichever way the
// server frames it. And every limit's expiry told apart from the others'.
#include "client_test.hpp"
#include "helpers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace tarsek::testbed {
namespace {

constexpr std::int64_t limit = 70000;
// Chunks that do not divide the limit, so it falls inside one.
// A time limit set so that it never decides.
constexpr std::int64_t far_ms = 30000;

using Clock = std::chrono::steady_clock;

struct LimitCase {
    const char* name;
    Reply::Framing framing;
    std::int64_t size; // of the body the server sends
};

// Rows print as their names in test output.
void PrintTo(const LimitCase& c, std::ostream* out)
{
    *out << c.name;
}

const std::vector<LimitCase>& limit_cases()
{
    static const std::vector<LimitCase> cases = {
        {"content_length_under", Reply::Framing::length, limit - 1},
        {"content_length_at", Reply::Framing::length, limit},
        {"content_length_over", Reply::Framing::length, limit + 1},
        {"chunked_under", Reply::Framing::chunked, limit - 1},
        {"chunked_at", Reply::Framing::chunked, limit},
        {"chunked_over", Reply::Framing::chunked, limit + 1},
        {"close_delimited_under", Reply::Framing::close, limit - 1},
        {"close_delimited_at", Reply::Framing::close, limit},
        {"close_delimited_over", Reply::Framing::close, limit + 1},
        {"chunked_far_over", Reply::Framing::chunked, 40 * limit},
    };
    return cases;
}

class BodyLimit : public ::testing::TestWithParam<std::tuple<LimitCase, Scheme>> {};

// Over the limit: an announced length is refused before any body byte is
// kept; an unannounced one is cut after exactly `limit` bytes.
TEST_P(BodyLimit, HoldsAtMostTheLimit)
{
    const auto& [c, scheme] = GetParam();
    const std::string body = pattern_body(static_cast<std::size_t>(c.size));
    TestServer server;
    server.route("/", framed(c.framing, body));
    Curl client = client_for(scheme);
    client.bodylimit(limit);
    const std::string got = client.get(server.url(scheme, "/"));
    if (c.size <= limit) {
        EXPECT_TRUE(got == body) << got.size() << " bytes";
        EXPECT_EQ(client.rescode, CURLE_OK) << client.errortext;
        return;
    }
    EXPECT_EQ(client.rescode, CURLE_FILESIZE_EXCEEDED);
    EXPECT_NE(client.errortext, "");
    EXPECT_EQ(client.httpstatus, 200);
    if (c.framing == Reply::Framing::length) {
        EXPECT_EQ(got.size(), 0U);
    } else {
        EXPECT_TRUE(got == body.substr(0, limit)) << got.size() << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, BodyLimit, over_both_schemes(limit_cases()), RowAndSchemeName());

TEST(BodyLimitOff, ZeroOrLessMeansNoLimit)
{
    TestServer server;
    const std::string body = pattern_body(std::size_t{1} << 20);
    server.route("/", Reply::ok(body));
    server.route("/chunked", framed(Reply::Framing::chunked, body));
    for (const std::int64_t bytes : {0, -1}) {
        for (const char* path : {"/", "/chunked"}) {
            Curl client;
            client.bodylimit(10).bodylimit(bytes);
            EXPECT_TRUE(client.get(server.http_url(path)) == body) << bytes << ' ' << path;
            EXPECT_EQ(client.rescode, CURLE_OK) << bytes << ' ' << path;
        }
    }
}

// What a server does to run one limit out.
enum class Peer {
    stalled,   // reads the request, answers nothing
    silent,    // a port where nothing is accepted: no ServerHello
    long_body, // a chunked body of 5000 bytes
    piling,    // interim answers without end
};

struct ExpiryCase {
    const char* name;
    Peer peer;
    // Every limit is set; the row tightens one, the others are far off.
    std::int64_t total_ms = far_ms;
    std::int64_t connect_ms = far_ms;
    std::int64_t stall_ms = far_ms;
    std::int64_t body_bytes = std::int64_t{1} << 20;
    CURLcode code = CURLE_OPERATION_TIMEDOUT;
    std::string text; // errortext, or its start when it ends in ": "
};

void PrintTo(const ExpiryCase& c, std::ostream* out)
{
    *out << c.name;
}

const std::vector<ExpiryCase>& expiry_cases()
{
    static const std::vector<ExpiryCase> cases = {
        {.name = "total", .peer = Peer::stalled, .total_ms = 300, .text = "time limit of 300 ms ran out: "},
        {.name = "connect", .peer = Peer::silent, .connect_ms = 300, .text = "connect limit of 300 ms ran out: "},
        {.name = "stall", .peer = Peer::stalled, .stall_ms = 500, .text = "no data moved for 500 ms"},
        {.name = "body",
         .peer = Peer::long_body,
         .body_bytes = 1000,
         .code = CURLE_FILESIZE_EXCEEDED,
         .text = "response body passed the body limit of 1000 bytes"},
        {.name = "header_ceiling",
         .peer = Peer::piling,
         .code = CURLE_RECV_ERROR,
         .text = "response header and trailer lines passed 300 KiB"},
    };
    return cases;
}

class LimitExpiry : public ::testing::TestWithParam<ExpiryCase> {};

// Each limit that runs out has its own code and its own words, whatever
// else is set.
TEST_P(LimitExpiry, NamesItsLimit)
{
    const ExpiryCase& c = GetParam();
    TestServer server;
    server.route("/stalled", Reply::stalled());
    server.route("/long", framed(Reply::Framing::chunked, pattern_body(5000)));
    server.route("/piling", Reply::endless_interim(std::size_t{1} << 30));
    const LoopbackSocket silent = loopback_socket();
    std::string url;
    switch (c.peer) {
    case Peer::stalled: url = server.https_url("/stalled"); break;
    case Peer::silent: url = "https://127.0.0.1:" + std::to_string(silent.port) + "/"; break;
    case Peer::long_body: url = server.https_url("/long"); break;
    case Peer::piling: url = server.https_url("/piling"); break;
    }
    Curl client = client_for(Scheme::https);
    client.timeout(c.total_ms).connecttimeout(c.connect_ms).stalltimeout(c.stall_ms).bodylimit(c.body_bytes);
    const auto start = Clock::now();
    client.get(url);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(client.rescode, c.code) << client.errortext;
    if (c.text.ends_with(": ")) {
        EXPECT_TRUE(client.errortext.starts_with(c.text)) << client.errortext;
        EXPECT_GT(client.errortext.size(), c.text.size()) << "libcurl's words are missing";
    } else {
        EXPECT_EQ(client.errortext, c.text);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LimitExpiry, ::testing::ValuesIn(expiry_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tarsek::testbed
