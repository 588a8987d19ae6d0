// A request either goes out whole or is refused before connecting: libcurl
// builds one in a buffer of 1 MiB, so the client counts what the caller adds
// (the address, and each header line and the agent's with its line end)
// against 1,044,480 bytes over http and 64,512 over https. HTTP/2 counts a
// field as its value plus 32 bytes, which many short lines make far more
// than their bytes: a request over https that HTTP/2 could not carry in one
// header block goes over HTTP/1.1, which takes it whole.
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

constexpr std::size_t most_http = 1'044'480;
constexpr std::size_t most_https = 64'512;
constexpr std::size_t h2_field_overhead = 32;

std::size_t most_for(Scheme scheme)
{
    return scheme == Scheme::http ? most_http : most_https;
}

// Which part of the request is made large.
enum class Part { agent, value, lines, few_lines, address };

// How a size is counted: the request's bytes (what the limit counts), or
// HTTP/2's fields (what decides between HTTP/2 and HTTP/1.1 over https).
enum class Count { bytes, fields };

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

// One request sized to count exactly `size`, with what the server must then
// have received.
struct Sized {
    std::string url;
    std::string target;
    std::string agent;
    std::vector<std::string> values; // of the X-Big or X-L lines, in order

    [[nodiscard]] const char* key(Part part) const { return part == Part::lines ? "X-L" : "X-Big"; }

    // Puts the agent and the lines on `client`.
    void apply(Curl& client, Part part) const
    {
        if (!agent.empty()) {
            client.useragent(agent);
        }
        for (const std::string& value : values) {
            client.header(key(part), value);
        }
    }
};

// What one line of `name` and `value` bytes counts, ": " between them.
std::size_t line_cost(Count count, std::size_t name, std::size_t value)
{
    return count == Count::bytes ? name + 2 + value + 2 : name + 2 + value + h2_field_overhead;
}

// `url_for` makes the address of a target such as "/f". A long address is
// long in its query. Agent and values are of '~', which HPACK's Huffman code
// cannot shorten, so that an HTTP/2 header block is as large as they come.
Sized sized_request(const std::function<std::string(const std::string&)>& url_for, const std::string& base, Part part,
                    std::size_t size, Count count)
{
    Sized sized;
    sized.target = base;
    sized.url = url_for(sized.target);
    const std::size_t address = sized.url.size() + (count == Count::fields ? h2_field_overhead : 0);
    const std::size_t left = size - address;
    switch (part) {
    case Part::agent: {
        // "User-Agent: " and the text; HTTP/2 counts the text alone.
        const std::size_t around = count == Count::bytes ? 12 + 2 : h2_field_overhead;
        sized.agent.assign(left - around, '~');
        break;
    }
    case Part::value: sized.values = {std::string(left - line_cost(count, 5, 0), '~')}; break;
    case Part::few_lines: {
        const std::size_t each = left / 4;
        for (std::size_t at = 0; at < 4; ++at) {
            const std::size_t cost = at < 3 ? each : left - 3 * each;
            sized.values.emplace_back(cost - line_cost(count, 5, 0), '~');
        }
        break;
    }
    case Part::lines: {
        // Short lines, "X-L: " and 3 or 4 digits, one more byte in as many
        // of them as it takes to hit the size exactly.
        const std::size_t line = line_cost(count, 3, 3);
        const std::size_t lines = left / line;
        for (std::size_t at = 0; at < lines; ++at) {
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

Sized sized_request(const TestServer& server, Scheme scheme, Part part, std::size_t size, Count count = Count::bytes)
{
    return sized_request([&](const std::string& target) { return server.url(scheme, target); }, "/", part, size, count);
}

// The server received the request `sized` describes, whole.
void expect_whole(const Request& request, const Sized& sized, Part part)
{
    EXPECT_TRUE(request.target == sized.target)
        << request.target.size() << " bytes of target, not " << sized.target.size();
    const auto agents = request.header_values("User-Agent");
    EXPECT_TRUE(agents == (sized.agent.empty() ? std::vector<std::string>{} : std::vector{sized.agent}))
        << "a user agent of " << (agents.empty() ? 0 : agents[0].size()) << " bytes, not " << sized.agent.size();
    const auto values = request.header_values(sized.key(part));
    EXPECT_EQ(values.size(), sized.values.size());
    EXPECT_TRUE(values == sized.values) << "the header lines came changed";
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
        EXPECT_EQ(client.errortext, "request too large: " + std::to_string(most_for(scheme) + c.over) +
                                        " bytes of header lines, user agent and address, the most is " +
                                        std::to_string(most_for(scheme)));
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
    expect_whole(requests[0], sized, c.part);
    if (scheme == Scheme::https) {
        // Far more than HTTP/2 could carry in one header block.
        EXPECT_EQ(requests[0].alpn, "http/1.1");
    }
}

const std::vector<SizeCase>& size_cases()
{
    static const std::vector<SizeCase> cases = {
        {"agent_at_limit", Part::agent, 0},         {"agent_over", Part::agent, 1},
        {"value_at_limit", Part::value, 0},         {"value_over", Part::value, 1},
        {"lines_at_limit", Part::lines, 0},         {"lines_over", Part::lines, 1},
        {"few_lines_at_limit", Part::few_lines, 0}, {"few_lines_over", Part::few_lines, 1},
        {"address_at_limit", Part::address, 0},     {"address_over", Part::address, 1},
    };
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, RequestSize, over_both_schemes(size_cases()), RowAndSchemeName{});

// https may turn out to be HTTP/2, whose header block nghttp2 sends only up
// to 64 KiB and nghttpd takes only up to 64 KiB as HTTP/2 counts its
// fields: a request HTTP/2 can carry goes out over it whole and is
// answered, and one field byte more goes over HTTP/1.1 instead, whole.
class RequestSizeH2 : public ::testing::TestWithParam<SizeCase> {};

TEST_P(RequestSizeH2, WholeOverHttp2OrOverHttp1)
{
    const SizeCase& c = GetParam();
    if (c.over > 0) {
        TestServer server;
        const Sized sized = sized_request(server, Scheme::https, c.part, most_https + c.over, Count::fields);
        server.route(sized.target, Reply::ok("over http/1.1"));
        Curl client = client_for(Scheme::https);
        sized.apply(client, c.part);
        EXPECT_EQ(client.get(sized.url), "over http/1.1");
        EXPECT_EQ(client.rescode, CURLE_OK) << client.errortext;
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1U);
        EXPECT_EQ(requests[0].alpn, "http/1.1");
        expect_whole(requests[0], sized, c.part);
        return;
    }
    if (!H2Server::program()) {
        GTEST_SKIP() << "no nghttpd program (Debian: apt-get install nghttp2-server)";
    }
    const H2Server server;
    server.put("/f", "over h2");
    const Sized sized = sized_request([&](const std::string& target) { return server.url(target); }, "/f", c.part,
                                      most_https, Count::fields);
    Curl client = client_for(Scheme::https);
    sized.apply(client, c.part);
    EXPECT_EQ(client.get(sized.url), "over h2");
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
        } else if (name == (c.part == Part::lines ? "x-l" : "x-big")) {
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

// A small request over https offers HTTP/2 as libcurl does by default.
TEST(RequestSizeH2, ASmallRequestOffersHttp2)
{
    TestServer server;
    server.route("/", Reply::ok("small"));
    Curl client = client_for(Scheme::https);
    EXPECT_EQ(client.get(server.https_url("/")), "small");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].alpn, "h2,http/1.1");
}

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
        EXPECT_EQ(client.get(sized.url), "moved") << "the redirect refused is the answer";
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
