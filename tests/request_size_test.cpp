// A request either goes out whole or is refused before connecting: libcurl
// builds one in a buffer of 1 MiB, and an HTTP/2 header block holds 64 KiB,
// so the client counts what the caller adds (each header line, the agent
// and the address: their bytes plus 32) against 1,044,480 over http and
// 64,512 over https, which may turn out to be HTTP/2.
#include "client_test.hpp"
#include "h2_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace tarsek::testbed {
namespace {

constexpr std::size_t field_overhead = 32;
constexpr std::size_t most_http = 1'044'480;
constexpr std::size_t most_https = 64'512;

std::size_t most_for(Scheme scheme)
{
    return scheme == Scheme::http ? most_http : most_https;
}

// Which part of the request is made large.
enum class Part { agent, value, lines, address };

struct SizeCase {
    const char* name;
    Part part;
    std::size_t over; // 0: exactly at the limit; 1: one byte past it
};

// Rows print as their names in test output.
void PrintTo(const SizeCase& c, std::ostream* out)
{
    *out << c.name;
}

// One request sized to count exactly `size` bytes, with what the server
// must then have received.
struct Sized {
    std::string url;
    std::string target;
    std::string agent;
    std::vector<std::string> values; // of the X-Big or X-L lines, in order

    // Puts the agent and the lines on `client`.
    void apply(Curl& client, Part part) const
    {
        if (!agent.empty()) {
            client.useragent(agent);
        }
        for (const std::string& value : values) {
            client.header(part == Part::value ? "X-Big" : "X-L", value);
        }
    }
};

// `url_for` makes the address of a target such as "/f". A long address is
// long in its query. Agent and value are of '~', which HPACK's Huffman code
// cannot shorten, so that an HTTP/2 header block is as large as they come.
Sized sized_request(const std::function<std::string(const std::string&)>& url_for, const std::string& base, Part part,
                    std::size_t size)
{
    Sized sized;
    sized.target = base;
    sized.url = url_for(sized.target);
    const std::size_t left = size - (sized.url.size() + field_overhead);
    switch (part) {
    case Part::agent: sized.agent.assign(left - field_overhead, '~'); break;
    case Part::value: sized.values = {std::string(left - field_overhead - std::string("X-Big: ").size(), '~')}; break;
    case Part::lines: {
        // Short lines, "X-L: " and 3 or 4 digits, one more byte in as many
        // of them as it takes to hit the size exactly.
        constexpr std::size_t line = 8 + field_overhead;
        const std::size_t count = left / line;
        for (std::size_t at = 0; at < count; ++at) {
            sized.values.push_back(std::to_string(100 + at % 900) + (at < left % line ? "0" : ""));
        }
        break;
    }
    case Part::address:
        sized.target = base + "?" + std::string(left - 1, 'p');
        sized.url = url_for(sized.target);
        break;
    }
    return sized;
}

Sized sized_request(const TestServer& server, Scheme scheme, Part part, std::size_t size)
{
    return sized_request([&](const std::string& target) { return server.url(scheme, target); }, "/", part, size);
}

class RequestSize : public ::testing::TestWithParam<std::tuple<SizeCase, Scheme>> {
protected:
    TestServer server;
};

TEST_P(RequestSize, WholeOrRefused)
{
    const auto& [c, scheme] = GetParam();
    const Sized sized = sized_request(server, scheme, c.part, most_for(scheme) + c.over);
    server.route(sized.target, Reply::ok("body"));
    Curl client = client_for(scheme);
    sized.apply(client, c.part);
    const std::string got = client.get(sized.url);

    if (c.over > 0) {
        EXPECT_EQ(got, "");
        EXPECT_EQ(client.rescode, CURLE_BAD_FUNCTION_ARGUMENT);
        EXPECT_EQ(
            client.errortext.rfind("request too large: " + std::to_string(most_for(scheme) + c.over) + " bytes", 0), 0U)
            << client.errortext;
        EXPECT_EQ(client.httpstatus, 0);
        EXPECT_EQ(client.lasturl, "");
        EXPECT_EQ(server.connections(), 0U);
        return;
    }
    EXPECT_EQ(got, "body");
    EXPECT_EQ(client.rescode, CURLE_OK) << client.errortext;
    EXPECT_EQ(client.httpstatus, 200);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    const Request& request = requests[0];
    EXPECT_TRUE(request.target == sized.target)
        << request.target.size() << " bytes of target, not " << sized.target.size();
    const auto agents = request.header_values("User-Agent");
    EXPECT_TRUE(agents == (sized.agent.empty() ? std::vector<std::string>{} : std::vector{sized.agent}))
        << "a user agent of " << (agents.empty() ? 0 : agents[0].size()) << " bytes, not " << sized.agent.size();
    const auto values = request.header_values(c.part == Part::value ? "X-Big" : "X-L");
    EXPECT_EQ(values.size(), sized.values.size());
    EXPECT_TRUE(values == sized.values) << "the header lines came changed";
}

const std::vector<SizeCase>& size_cases()
{
    static const std::vector<SizeCase> cases = {
        {"agent_at_limit", Part::agent, 0},     {"agent_over", Part::agent, 1},     {"value_at_limit", Part::value, 0},
        {"value_over", Part::value, 1},         {"lines_at_limit", Part::lines, 0}, {"lines_over", Part::lines, 1},
        {"address_at_limit", Part::address, 0}, {"address_over", Part::address, 1},
    };
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, RequestSize, over_both_schemes(size_cases()), RowAndSchemeName{});

// https may turn out to be HTTP/2, whose header block nghttp2 sends only up
// to 64 KiB and nghttpd takes only up to 64 KiB: a request at the https
// limit still goes out over HTTP/2 and is answered; one byte more never
// connects.
class RequestSizeH2 : public ::testing::TestWithParam<SizeCase> {};

TEST_P(RequestSizeH2, WholeOrRefused)
{
    if (!H2Server::program()) {
        GTEST_SKIP() << "no nghttpd program (Debian: apt-get install nghttp2-server)";
    }
    const SizeCase& c = GetParam();
    const H2Server server;
    server.put("/f", "over h2");
    server.put("/after", "after");
    const Sized sized =
        sized_request([&](const std::string& target) { return server.url(target); }, "/f", c.part, most_https + c.over);
    Curl client = client_for(Scheme::https);
    sized.apply(client, c.part);
    const std::string got = client.get(sized.url);
    if (c.over > 0) {
        EXPECT_EQ(got, "");
        EXPECT_EQ(client.rescode, CURLE_BAD_FUNCTION_ARGUMENT);
        EXPECT_EQ(client.errortext.rfind("request too large: ", 0), 0U) << client.errortext;
        // A request that went out would be logged before this one; the
        // server's own start-up probe connects without a handshake.
        Curl after = client_for(Scheme::https);
        EXPECT_EQ(after.get(server.url("/after")), "after");
        ASSERT_TRUE(server.await_log(":path: /after", std::chrono::seconds(10)));
        const std::string log = server.log();
        std::size_t handshakes = 0;
        for (std::size_t at = log.find("handshake completed"); at != std::string::npos;
             at = log.find("handshake completed", at + 1)) {
            ++handshakes;
        }
        EXPECT_EQ(handshakes, 1U) << log;
        std::vector<std::string> paths;
        for (const auto& [name, value] : server.request_headers()) {
            if (name == ":path") {
                paths.push_back(value);
            }
        }
        EXPECT_EQ(paths, std::vector<std::string>{"/after"});
        return;
    }
    EXPECT_EQ(got, "over h2");
    EXPECT_EQ(client.rescode, CURLE_OK) << client.errortext;
    EXPECT_EQ(client.httpstatus, 200);
    EXPECT_TRUE(std::any_of(client.responseheaders.begin(), client.responseheaders.end(), [](const auto& line) {
        return line.first == "content-length";
    })) << "not answered over HTTP/2, whose names come in lower case";
    ASSERT_TRUE(server.await_log(":path: /f", std::chrono::seconds(10)));
    std::vector<std::string> agents;
    std::vector<std::string> values;
    std::vector<std::string> paths;
    for (const auto& [name, value] : server.request_headers()) {
        if (name == "user-agent") {
            agents.push_back(value);
        } else if (name == (c.part == Part::value ? "x-big" : "x-l")) {
            values.push_back(value);
        } else if (name == ":path") {
            paths.push_back(value);
        }
    }
    EXPECT_TRUE(paths == std::vector{sized.target}) << paths.size() << " paths";
    EXPECT_TRUE(agents == (sized.agent.empty() ? std::vector<std::string>{} : std::vector{sized.agent}))
        << "a user agent of " << (agents.empty() ? 0 : agents[0].size()) << " bytes, not " << sized.agent.size();
    EXPECT_EQ(values.size(), sized.values.size());
    EXPECT_TRUE(values == sized.values) << "the header fields came changed";
}

INSTANTIATE_TEST_SUITE_P(Table, RequestSizeH2, ::testing::ValuesIn(size_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Every hop is counted before it goes out: a first hop exactly at the
// limit, redirected to a longer address at the same origin, goes out once
// and its next hop is refused before connecting.
TEST(RequestSizeHop, ARedirectPastTheLimitIsRefusedAtThatHop)
{
    for (const Scheme scheme : {Scheme::http, Scheme::https}) {
        SCOPED_TRACE(::testing::PrintToString(scheme));
        TestServer server;
        const Sized sized = sized_request(server, scheme, Part::agent, most_for(scheme));
        server.route("/", Reply::redirect("/longer", "moved"));
        server.route("/longer", Reply::ok("must not be asked for"));
        Curl client = client_for(scheme);
        client.useragent(sized.agent).followredirects(1);
        EXPECT_EQ(client.get(sized.url), "");
        EXPECT_EQ(client.rescode, CURLE_BAD_FUNCTION_ARGUMENT);
        EXPECT_EQ(client.errortext.rfind("request too large: ", 0), 0U) << client.errortext;
        EXPECT_EQ(client.lasturl, sized.url) << "the last request made was the first hop";
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1U);
        EXPECT_EQ(requests[0].target, "/");
        EXPECT_EQ(server.connections(), 1U);
    }
}

} // namespace
} // namespace tarsek::testbed
