// Request settings: what each one puts on the wire at the next get().
#include "client_test.hpp"
#include "helpers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace tarsek::testbed {
namespace {

using Lines = std::vector<std::string>;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Sets options on a Curl client, runs a get against a TestServer and compares the request the
// server recorded, often byte for byte, with what the settings should have produced. Header and
// agent tests mostly go through fetch(), which empties the server's records first so that one
// request is left to read, and only() cuts that request down to the headers whose order matters.
// Timeout and certificate tests look at the returned body and rescode instead. Text that must
// never be sent runs in a separate parameterised suite with a server per case, so that zero
// connections can be asserted there.
class Settings : public ::testing::Test {
protected:
    Settings() { server.route("/", Reply::ok("body")); }

    // Runs one get over plain HTTP and returns the request the server saw.
    Request fetch(Curl& client)
    {
        // Lets a test call fetch() repeatedly on one server: without it the count of one below
        // would fail from the second call on.
        server.clear_records();
        EXPECT_EQ(client.get(server.http_url("/")), "body");
        EXPECT_EQ(client.rescode, CURLE_OK);
        const auto requests = server.requests();
        EXPECT_EQ(requests.size(), 1U);
        // EXPECT_EQ records a failure but carries on, so an empty list must not reach front(); a
        // blank Request lets the test fail normally.
        return requests.empty() ? Request{} : requests.front();
    }

    // The request's header lines whose names are among `names`, in order.
    static Headers only(const Request& request, const std::vector<std::string>& names)
    {
        // The result follows the request's order, not that of `names`, and keeps repeated lines,
        // so comparing it checks order and duplicates together.
        Headers picked;
        for (const auto& [name, value] : request.headers) {
            for (const auto& wanted : names) {
                if (iequals(name, wanted)) {
                    picked.emplace_back(name, value);
                }
            }
        }
        return picked;
    }

    TestServer server;
};

TEST_F(Settings, HeaderSendsKeyColonBlankValue)
{
    Curl client;
    client.header("Accept", "text/html");
    const Request request = fetch(client);
    // The line breaks on both sides pin the whole line: one blank after the colon and nothing
    // after the value.
    EXPECT_NE(request.raw.find("\r\nAccept: text/html\r\n"), std::string::npos) << request.raw;
    EXPECT_EQ(request.header_values("Accept"), Lines{"text/html"}) << "libcurl's own Accept must be replaced";
}

TEST_F(Settings, SameKeyTwiceSendsTwoLinesInCallOrder)
{
    Curl client;
    // X-Other sits between the two X-Trace lines, so grouping or merging equal keys would change
    // the result.
    client.header("X-Trace", "first").header("X-Other", "x").header("X-Trace", "second");
    EXPECT_EQ(only(fetch(client), {"X-Trace", "X-Other"}),
              (Headers{{"X-Trace", "first"}, {"X-Other", "x"}, {"X-Trace", "second"}}));
}

TEST_F(Settings, MapAddsInKeyOrderAfterExistingLines)
{
    std::map<std::string, std::string> headers;
    // Inserted as b, then a; std::map iterates by key, so a is expected first.
    headers["b"] = "2";
    headers["a"] = "1";
    Curl client;
    client.header("X-First", "0").header(headers);
    EXPECT_EQ(only(fetch(client), {"X-First", "a", "b"}), (Headers{{"X-First", "0"}, {"a", "1"}, {"b", "2"}}));
}

TEST_F(Settings, EmptyMapChangesNothing)
{
    Curl plain;
    const Request before = fetch(plain);
    Curl client;
    client.header(std::map<std::string, std::string>{});
    // Whole requests can be compared because both gets use the same server and URL, which makes
    // their Host lines equal.
    EXPECT_EQ(fetch(client).raw, before.raw);
}

TEST_F(Settings, EmptyValueSuppressesTheLine)
{
    Curl client;
    client.header("Accept", "").header("X-Empty", "");
    // The client hands "Key: " over as it is, and libcurl reads a line with
    // nothing after the colon as "send no such line", which also drops its
    // own "Accept: */*".
    const Request request = fetch(client);
    EXPECT_TRUE(request.header_values("Accept").empty()) << request.raw;
    EXPECT_TRUE(request.header_values("X-Empty").empty()) << request.raw;
}

// libcurl sends "Host: " with nothing after it as an empty Host line; an
// empty value must drop the line instead, as for any other name, and leave
// the rest of the request as it was.
TEST_F(Settings, EmptyHostSendsNoHostLineAtAll)
{
    for (const Scheme scheme : {Scheme::http, Scheme::https}) {
        // The odd spelling shows that the name is matched without regard to case.
        for (const char* key : {"Host", "hOST"}) {
            SCOPED_TRACE(::testing::PrintToString(scheme) + " " + key);
            // Each round starts with no records, so index 0 is the plain request and index 1 the
            // one with the empty Host.
            server.clear_records();
            Curl plain = client_for(scheme);
            ASSERT_EQ(plain.get(server.url(scheme, "/")), "body");
            Curl client = client_for(scheme);
            client.header(key, "");
            EXPECT_EQ(client.get(server.url(scheme, "/")), "body");
            EXPECT_EQ(client.rescode, CURLE_OK);
            const auto requests = server.requests();
            ASSERT_EQ(requests.size(), 2U);
            std::string expected = requests[0].raw;
            const std::size_t host = expected.find("\r\nHost: ");
            ASSERT_NE(host, std::string::npos) << expected;
            // Removes the Host line with the line break before it. The search starts at host + 2
            // to step over that break, or it would find it again and erase nothing. In "GET /
            // HTTP/1.1\r\nHost: h\r\n" host is 14, the next break is at 23, and 9 characters go.
            expected.erase(host, expected.find("\r\n", host + 2) - host);
            EXPECT_EQ(requests[1].raw, expected);
            EXPECT_TRUE(requests[1].header_values("Host").empty()) << requests[1].raw;
        }
    }
}

TEST_F(Settings, ValuesAreNotTrimmed)
{
    Curl client;
    client.header("X-Spaces", " padded  ");
    // Two blanks follow the colon: the separator's and the value's own.
    EXPECT_NE(fetch(client).raw.find("\r\nX-Spaces:  padded  \r\n"), std::string::npos);
}

TEST_F(Settings, ClearHeaderDropsTheListAndTheNextHeaderStartsANewOne)
{
    Curl client;
    client.header("X-Old", "1").header("X-Old", "2");
    client.clearheader();
    Curl plain;
    const Request before = fetch(plain);
    EXPECT_EQ(fetch(client).raw, before.raw) << "a cleared list sends what a fresh object sends";

    client.header("X-New", "3");
    // Asking for X-Old as well shows that starting a new list does not bring the old lines back.
    EXPECT_EQ(only(fetch(client), {"X-Old", "X-New"}), (Headers{{"X-New", "3"}}));
}

TEST_F(Settings, HeadersPersistAcrossGets)
{
    Curl client;
    client.header("X-Keep", "yes");
    EXPECT_EQ(fetch(client).header_values("X-Keep"), Lines{"yes"});
    // The second get must neither lose the line nor send it twice.
    EXPECT_EQ(fetch(client).header_values("X-Keep"), Lines{"yes"});
}

TEST_F(Settings, UserAgentIsSentExactlyOrNotAtAll)
{
    Curl client;
    client.useragent("x");
    const Request request = fetch(client);
    EXPECT_NE(request.raw.find("\r\nUser-Agent: x\r\n"), std::string::npos) << request.raw;
    EXPECT_EQ(request.header_values("User-Agent"), Lines{"x"});

    client.useragent("");
    EXPECT_TRUE(fetch(client).header_values("User-Agent").empty());

    // The agent is already empty here, so it is set again to give clearuseragent() something to
    // remove.
    client.useragent("again").clearuseragent();
    EXPECT_TRUE(fetch(client).header_values("User-Agent").empty());

    Curl fresh;
    EXPECT_TRUE(fetch(fresh).header_values("User-Agent").empty());
}

TEST_F(Settings, TimeoutEndsAStalledTransfer)
{
    server.route("/stall", Reply::stalled());
    Curl client;
    client.timeout(1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.get(server.http_url("/stall")), "");
    EXPECT_EQ(client.rescode, CURLE_OPERATION_TIMEDOUT);
    // A loose bound for slow machines, still far above the 1 ms limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(Settings, ZeroOrNegativeTimeoutSetsNoLimit)
{
    server.route("/late", Reply::ok("late but whole").with_delay(std::chrono::milliseconds(300)));
    for (const std::int64_t ms : {0, -5}) {
        Curl client;
        // The 1 ms limit comes first so that zero or a negative value has to lift it; if it
        // stayed, the 300 ms delay would end the get with a timeout.
        client.timeout(1).timeout(ms);
        EXPECT_EQ(client.get(server.http_url("/late")), "late but whole") << ms;
        EXPECT_EQ(client.rescode, CURLE_OK) << ms;
    }
}

TEST_F(Settings, ChecksCanBeTurnedOffAndOnAgain)
{
    Curl client;
    client.sslvalidate(false);
    EXPECT_EQ(client.get(server.https_url("/")), "body");
    EXPECT_EQ(client.rescode, CURLE_OK);

    // Uses the same object, so the unchecked success before it must not let this get skip
    // verification.
    client.sslvalidate(true);
    EXPECT_EQ(client.get(server.https_url("/")), "");
    EXPECT_EQ(client.rescode, CURLE_PEER_FAILED_VERIFICATION);
}

TEST_F(Settings, ChainedSettingsTakeEffectInOneGet)
{
    Curl client;
    const std::string got = client.header("Accept", "text/html")
                                .header(std::map<std::string, std::string>{{"X-B", "2"}, {"X-A", "1"}})
                                .useragent("my-tool/1.0")
                                .timeout(5000)
                                .sslvalidate(false)
                                .get(server.https_url("/"));
    EXPECT_EQ(got, "body");
    EXPECT_EQ(client.rescode, CURLE_OK);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    // User-Agent comes first although header() was called earlier, because libcurl writes its own
    // agent line ahead of the custom list.
    EXPECT_EQ(only(requests[0], {"Accept", "X-A", "X-B", "User-Agent"}),
              (Headers{{"User-Agent", "my-tool/1.0"}, {"Accept", "text/html"}, {"X-A", "1"}, {"X-B", "2"}}));
}

// Text with a line break or NUL could add header lines or split the
// request; it never reaches libcurl, and every get fails closed until the
// setting is replaced.
enum class Where { key, value, agent };

void PrintTo(Where where, std::ostream* out)
{
    // Indexed by the enum's value, so the order must match the enumerators in Where.
    static const char* const names[] = {"key", "value", "agent"};
    *out << names[static_cast<int>(where)];
}

struct BadText {
    const char* name;
    std::string text;
};

// Prints the label alone, which keeps line breaks and NULs out of the test output.
void PrintTo(const BadText& bad, std::ostream* out)
{
    *out << bad.name;
}

const std::vector<BadText>& bad_texts()
{
    // The NUL entry passes its length, 3, because construction from a plain literal would stop at
    // the NUL and leave just "a".
    static const std::vector<BadText> texts = {
        {"cr", "a\rb"},
        {"lf", "a\nb"},
        {"nul", std::string("a\0b", 3)},
        {"injected_header", "x\r\nX-Injected: 1"},
        {"split_request", "\r\n\r\nGET / HTTP/1.1"},
    };
    return texts;
}

class BadSettings : public ::testing::TestWithParam<std::tuple<Where, BadText>> {};

TEST_P(BadSettings, NeverSentAndFailUntilReplaced)
{
    const auto& [where, bad] = GetParam();
    TestServer server;
    server.route("/", Reply::ok("body"));
    Curl client;
    client.header("X-Before", "ok");
    switch (where) {
    case Where::key: client.header(bad.text, "v"); break;
    case Where::value: client.header("X-Bad", bad.text); break;
    case Where::agent: client.useragent(bad.text); break;
    }
    // A good header after the bad text must not lift the refusal.
    client.header("X-After", "ok");
    // The second attempt shows that a failed get does not use up the refusal.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(client.get(server.http_url("/")), "");
        EXPECT_EQ(client.rescode, CURLE_BAD_FUNCTION_ARGUMENT);
    }
    // The gets failed before connecting, so not even part of a request went out.
    EXPECT_EQ(server.connections(), 0U);

    if (where == Where::agent) {
        client.useragent("fine");
    } else {
        // Drops the whole list, X-Before and X-After included, since the refused line cannot be
        // replaced singly here.
        client.clearheader();
    }
    EXPECT_EQ(client.get(server.http_url("/")), "body");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].raw.find("Injected"), std::string::npos);
    EXPECT_TRUE(requests[0].header_values("X-Bad").empty());
}

// Joins both labels, as in "key_cr"; GoogleTest needs unique names made of letters, digits and
// underscores.
std::string bad_setting_name(const ::testing::TestParamInfo<std::tuple<Where, BadText>>& info)
{
    return ::testing::PrintToString(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
}

// Pairs 3 places with 5 texts, giving 15 cases.
INSTANTIATE_TEST_SUITE_P(Table, BadSettings,
                         ::testing::Combine(::testing::Values(Where::key, Where::value, Where::agent),
                                            ::testing::ValuesIn(bad_texts())),
                         bad_setting_name);

TEST_F(Settings, RefusedAgentRecoversThroughClearUserAgent)
{
    Curl client;
    client.useragent("bad\r\nX-Injected: 1");
    EXPECT_EQ(client.get(server.http_url("/")), "");
    EXPECT_EQ(client.rescode, CURLE_BAD_FUNCTION_ARGUMENT);
    client.clearuseragent();
    // fetch() also expects the body and CURLE_OK, which is what proves the recovery.
    EXPECT_TRUE(fetch(client).header_values("User-Agent").empty());
}

} // namespace
} // namespace tarsek::testbed
