// A request either goes out whole or is refused before connecting: libcurl
// builds one in a buffer of 1 MiB, and an HTTP/2 header block holds 64 KiB,
// so the client counts what the caller adds (each header line, the agent
// and the address: their bytes plus 32) against 1,044,480 over http and
// 64,512 over https, which may turn out to be HTTP/2.
#include "client_test.hpp"
#include "h2_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>

namespace tarsek::testbed {
namespace {

constexpr std::size_t overhead = 32;

std::size_t most_for(Scheme scheme)
{
    return scheme == Scheme::http ? 1'044'480 : 64'512;
}

enum class Part { agent, value, lines };

struct SizeCase {
    const char* name;
    Part part;
    std::size_t over; // bytes past the limit: 0 means exactly at it
};

class RequestSize : public ::testing::TestWithParam<std::tuple<SizeCase, Scheme>> {};

TEST_P(RequestSize, GoesOutWholeOrIsRefused)
{
    const auto& [c, scheme] = GetParam();
    TestServer server;
    server.route("/", Reply::ok("body"));
    const std::string url = server.url(scheme, "/");
    Curl client = client_for(scheme);
    // What is left for the caller's part once the address is counted.
    const std::size_t room = most_for(scheme) + c.over - (url.size() + overhead);
    std::size_t lines = 0;
    std::string big;
    switch (c.part) {
    case Part::agent:
        big = std::string(room - overhead, 'a');
        client.useragent(big);
        break;
    case Part::value:
        big = std::string(room - overhead - std::string("X-Big: ").size(), 'v');
        client.header("X-Big", big);
        break;
    case Part::lines: {
        // Short lines, where the 32 per line dominates, then one line that
        // brings the count to the limit.
        const std::string line = "X-L: 1";
        std::size_t left = room;
        for (; left >= 2 * (line.size() + overhead) + 8; left -= line.size() + overhead) {
            client.header("X-L", "1");
            ++lines;
        }
        big = std::string(left - overhead - std::string("X-Last: ").size(), 'z');
        client.header("X-Last", big);
        break;
    }
    }
    const std::string body = client.get(url);
    if (c.over > 0) {
        EXPECT_EQ(body, "");
        EXPECT_EQ(client.rescode, CURLE_BAD_FUNCTION_ARGUMENT);
        EXPECT_EQ(
            client.errortext.rfind("request too large: " + std::to_string(most_for(scheme) + c.over) + " bytes", 0), 0U)
            << client.errortext;
        EXPECT_EQ(server.connections(), 0U);
        return;
    }
    EXPECT_EQ(body, "body") << client.errortext;
    EXPECT_EQ(client.rescode, CURLE_OK);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    const Request& sent = requests[0];
    switch (c.part) {
    case Part::agent: EXPECT_EQ(sent.header_values("User-Agent"), std::vector<std::string>{big}); break;
    case Part::value: EXPECT_EQ(sent.header_values("X-Big"), std::vector<std::string>{big}); break;
    case Part::lines:
        EXPECT_EQ(sent.header_values("X-L").size(), lines);
        EXPECT_EQ(sent.header_values("X-Last"), std::vector<std::string>{big});
        break;
    }
}

const SizeCase size_cases[] = {
    {"agent_at_limit", Part::agent, 0}, {"agent_over", Part::agent, 1},     {"value_at_limit", Part::value, 0},
    {"value_over", Part::value, 1},     {"lines_at_limit", Part::lines, 0}, {"lines_over", Part::lines, 1},
};

INSTANTIATE_TEST_SUITE_P(Table, RequestSize,
                         over_both_schemes(std::vector<SizeCase>(std::begin(size_cases), std::end(size_cases))),
                         RowAndSchemeName{});

// Over HTTP/2 a request at the https limit still goes out whole (nghttpd
// refuses a header block over 64 KiB), and one byte over is refused before
// connecting.
TEST(RequestSizeHttp2, AtTheLimitGoesOutWholeOverHttp2)
{
    const H2Server server;
    server.put("/index.html", "body");
    for (const std::size_t over : {std::size_t{0}, std::size_t{1}}) {
        const std::string url = server.url("/");
        Curl client;
        client.sslvalidate(false);
        const std::string agent(most_for(Scheme::https) + over - (url.size() + overhead) - overhead, 'a');
        client.useragent(agent);
        const std::string body = client.get(url);
        if (over > 0) {
            EXPECT_EQ(client.rescode, CURLE_BAD_FUNCTION_ARGUMENT);
            EXPECT_EQ(body, "");
            continue;
        }
        EXPECT_EQ(client.rescode, CURLE_OK) << client.errortext;
        EXPECT_EQ(body, "body");
        EXPECT_TRUE(std::any_of(client.responseheaders.begin(), client.responseheaders.end(), [](const auto& line) {
            return line.first == "content-length";
        })) << "not answered over HTTP/2";
        bool whole = false;
        for (const auto& [name, value] : server.request_headers()) {
            whole = whole || (name == "user-agent" && value == agent);
        }
        EXPECT_TRUE(whole) << "nghttpd did not log the whole agent";
    }
}

// libcurl sends "Host: " as an empty Host line, which servers answer with
// 400; an empty value drops the line, as it does libcurl's Accept.
TEST(EmptyValue, DropsHostAndAcceptLines)
{
    TestServer server;
    server.route("/", Reply::ok("body"));
    for (const char* key : {"Host", "host", "Accept"}) {
        server.clear_records();
        Curl client;
        client.header(key, "");
        EXPECT_EQ(client.get(server.http_url("/")), "body") << key;
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1U) << key;
        EXPECT_TRUE(requests[0].header_values(key).empty()) << key << ":\n" << requests[0].raw;
        EXPECT_EQ(requests[0].raw.find(std::string("\r\n") + key + ":"), std::string::npos) << requests[0].raw;
    }
}

} // namespace
} // namespace tarsek::testbed
