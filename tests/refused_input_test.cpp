// Input that must never reach the wire: header keys that are not HTTP
// tokens and a user agent libcurl refuses. Each fails closed with its code
// and no connection at all.
#include "client_test.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace tarsek::testbed {
namespace {

struct KeyCase {
    const char* name;
    std::string key;
    bool sent;
};

// Names the row in gtest's messages.
void PrintTo(const KeyCase& row, std::ostream* out)
{
    *out << row.name;
}

class HeaderKey : public ::testing::TestWithParam<KeyCase> {
protected:
    HeaderKey() { server.route("/", Reply::ok("body")); }

    TestServer server;
};

TEST_P(HeaderKey, OnlyATokenIsSentElseFailsClosed)
{
    const KeyCase& c = GetParam();
    Curl client;
    client.header("X-Before", "1").header(c.key, "v").header("X-After", "2");
    if (c.sent) {
        EXPECT_EQ(client.get(server.http_url("/")), "body");
        EXPECT_EQ(client.rescode, CURLE_OK);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1U);
        EXPECT_NE(requests[0].raw.find("\r\nX-Before: 1\r\n" + c.key + ": v\r\nX-After: 2\r\n"), std::string::npos)
            << requests[0].raw;
        return;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(client.get(server.http_url("/")), "");
        EXPECT_EQ(client.rescode, CURLE_BAD_FUNCTION_ARGUMENT);
        EXPECT_EQ(client.errortext,
                  c.key.empty() ? "header key is empty" : "header key holds a character that is not allowed");
        EXPECT_EQ(client.httpstatus, 0);
    }
    EXPECT_EQ(server.connections(), 0U);

    const Request sent = expect_fresh_header_alone(client, server, server.http_url("/"), "X-Fresh", "3", {"X-After"});
    const auto host = sent.header_values("Host");
    ASSERT_EQ(host.size(), 1U) << sent.raw;
    EXPECT_EQ(host[0].rfind("127.0.0.1:", 0), 0U) << sent.raw;
}

const KeyCase key_cases[] = {
    {"ColonInside", "Host: evil.example", false},
    {"Blank", "X A", false},
    {"Tab", "X\tA", false},
    {"NonAscii", "\xc3\xa9", false},
    {"Empty", "", false},
    {"Semicolon", "Host;", false},
    {"SemicolonInside", "accept;q", false},
    {"LeadingColon", ":x", false},
    {"Token", "X-Ok", true},
    {"EveryTokenMark", "!#$%&'*+-.^_`|~09azAZ", true},
};

INSTANTIATE_TEST_SUITE_P(Keys, HeaderKey, ::testing::ValuesIn(key_cases), RowName());

// libcurl takes at most 8,000,000 bytes of option text; a longer CA path is
// not dropped in silence, and libcurl itself names the option it refused.
TEST(Options, OneLibcurlRefusesFailsWithItsNameAndCode)
{
    TestServer server;
    server.route("/", Reply::ok("body"));
    Curl client;
    client.cafile(std::string(8'000'001, 'a'));
    EXPECT_EQ(client.get(server.http_url("/")), "");
    EXPECT_EQ(client.rescode, CURLE_BAD_FUNCTION_ARGUMENT);
    EXPECT_EQ(client.errortext, "libcurl refused CURLOPT_CAINFO: A libcurl function was given a bad argument");
    EXPECT_EQ(server.connections(), 0U);

    client.cafile("");
    EXPECT_EQ(client.get(server.http_url("/")), "body");
    EXPECT_EQ(server.requests().size(), 1U);
}

} // namespace
} // namespace tarsek::testbed
