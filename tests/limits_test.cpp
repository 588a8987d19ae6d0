// bodylimit(): a body may hold at most that many bytes, whichever way the
// server frames it.
#include "client_test.hpp"
#include "helpers.hpp"

#include <gtest/gtest.h>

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
constexpr std::size_t chunk = 4093;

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

Reply framed(Reply::Framing framing, std::string body)
{
    switch (framing) {
    case Reply::Framing::length: return Reply::ok(std::move(body));
    case Reply::Framing::chunked: return Reply::chunked(std::move(body)).with_chunks_of(chunk);
    case Reply::Framing::close: return Reply::close_delimited(std::move(body));
    }
    return {};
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
    server.route("/chunked", Reply::chunked(body).with_chunks_of(chunk));
    for (const std::int64_t bytes : {0, -1}) {
        for (const char* path : {"/", "/chunked"}) {
            Curl client;
            client.bodylimit(10).bodylimit(bytes);
            EXPECT_TRUE(client.get(server.http_url(path)) == body) << bytes << ' ' << path;
            EXPECT_EQ(client.rescode, CURLE_OK) << bytes << ' ' << path;
        }
    }
}

} // namespace
} // namespace tarsek::testbed
