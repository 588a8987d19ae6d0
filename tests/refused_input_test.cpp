// Input that must never reach the wire: header keys that are not HTTP
// tokens, values and a user agent holding control bytes, an option libcurl
// refuses, an empty sink. Each fails closed with its code and no connection
// at all. Beside them, lines the client sends otherwise than given: a value
// of blanks is an empty one, and a length or coding of the caller's never
// goes out, since the framing is the client's.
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

// Where a value goes: a header line, the user agent, or a body's type.
enum class Field { header, agent, type };

struct ValueCase {
    const char* name;
    Field field;
    std::string value;
    const char* refused; // nullptr: sent as it is
};

void PrintTo(const ValueCase& row, std::ostream* out)
{
    *out << row.name;
}

const ValueCase value_cases[] = {
    {"header_bell", Field::header,
     "a\x07"
     "b",
     "header value holds the control byte 0x07"},
    {"header_escape", Field::header, "\x1b[31mred", "header value holds the control byte 0x1b"},
    {"header_vertical_tab", Field::header,
     "a\x0b"
     "b",
     "header value holds the control byte 0x0b"},
    {"header_form_feed", Field::header, "a\x0c", "header value holds the control byte 0x0c"},
    {"header_unit_separator", Field::header, "\x1f", "header value holds the control byte 0x1f"},
    {"header_delete", Field::header, "a\x7f", "header value holds the control byte 0x7f"},
    {"header_start", Field::header,
     "\x01"
     "a",
     "header value holds the control byte 0x01"},
    {"header_newline", Field::header, "a\nb", "header value holds CR, LF or NUL"},
    {"header_tab_sent", Field::header, "a\tb", nullptr},
    {"header_high_bytes_sent", Field::header, "caf\xc3\xa9 \xff", nullptr},
    {"agent_bell", Field::agent, "agent\x07", "user-agent text holds the control byte 0x07"},
    {"agent_delete", Field::agent, "\x7f", "user-agent text holds the control byte 0x7f"},
    {"agent_tab_sent", Field::agent, "agent\t1", nullptr},
    {"type_escape", Field::type, "text/plain\x1b", "content type holds the control byte 0x1b"},
    {"type_sent", Field::type, "text/plain; charset=utf-8", nullptr},
};

class Values : public ::testing::TestWithParam<ValueCase> {};

TEST_P(Values, ControlBytesButTabAreRefusedWithTheByteNamed)
{
    const ValueCase& c = GetParam();
    TestServer server;
    server.route("/", Reply::ok("body"));
    Curl client;
    if (c.field == Field::header) {
        client.header("X-Value", c.value);
    } else if (c.field == Field::agent) {
        client.useragent(c.value);
    }
    const std::string type = c.field == Field::type ? c.value : "";
    const std::string got = client.post(server.http_url("/"), "sent", type);
    if (c.refused != nullptr) {
        EXPECT_EQ(got, "");
        EXPECT_EQ(client.rescode, CURLE_BAD_FUNCTION_ARGUMENT);
        EXPECT_EQ(client.errortext, c.refused);
        EXPECT_EQ(server.connections(), 0U);
        return;
    }
    EXPECT_EQ(got, "body");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    const char* name = c.field == Field::header  ? "\r\nX-Value: "
                       : c.field == Field::agent ? "\r\nUser-Agent: "
                                                 : "\r\nContent-Type: ";
    EXPECT_NE(requests[0].raw.find(name + c.value + "\r\n"), std::string::npos) << requests[0].raw;
}

INSTANTIATE_TEST_SUITE_P(Table, Values, ::testing::ValuesIn(value_cases), RowName());

// A value of blanks and tabs is an empty one, for every key: Host among
// them, whose empty value drops the line rather than send an empty Host.
TEST(Values, BlanksAloneAreAnEmptyValue)
{
    TestServer server;
    server.route("/", Reply::ok("body"));
    for (const char* blank : {"", " ", "\t", " \t "}) {
        server.clear_records();
        Curl client;
        client.header("Host", blank).header("Accept", blank).header("X-Blank", blank);
        EXPECT_EQ(client.get(server.http_url("/")), "body");
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1U);
        for (const char* name : {"Host", "Accept", "X-Blank"}) {
            EXPECT_TRUE(requests[0].header_values(name).empty())
                << name << " with " << ::testing::PrintToString(std::string(blank)) << '\n'
                << requests[0].raw;
        }
    }
}

// The framing is the client's: a Content-Length or Transfer-Encoding of the
// caller's goes out with no request, with a body or without, so that a
// kept connection carries the next request as its own.
TEST(Framing, TheCallersLengthAndCodingNeverGoOut)
{
    TestServer::Options options;
    options.keep_alive = true;
    TestServer server(options);
    server.route("/", Reply::ok("body"));
    Curl client;
    client.keepalive(true).header("Content-Length", "5").header("Transfer-Encoding", "chunked").header("X-Kept", "1");
    EXPECT_EQ(client.get(server.http_url("/")), "body");
    EXPECT_EQ(client.head(server.http_url("/")), "");
    EXPECT_EQ(client.request("DELETE", server.http_url("/")), "body");
    EXPECT_EQ(client.post(server.http_url("/"), "abc"), "body");
    EXPECT_EQ(client.get(server.http_url("/")), "body");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 5U);
    for (const Request& request : requests) {
        EXPECT_TRUE(request.header_values("Transfer-Encoding").empty()) << request.raw;
        EXPECT_EQ(request.header_values("X-Kept"), std::vector<std::string>{"1"}) << request.raw;
        const auto lengths = request.header_values("Content-Length");
        EXPECT_EQ(lengths, request.method == "POST" ? std::vector<std::string>{"3"} : std::vector<std::string>{})
            << request.raw;
    }
    EXPECT_EQ(server.connections(), 1U);
}

// stream() with an empty function has nowhere to put the body: refused, on
// its own and in a batch.
TEST(Sinks, AnEmptyStreamSinkIsRefusedBeforeConnecting)
{
    TestServer server;
    server.route("/", Reply::ok("body"));
    Curl client;
    EXPECT_EQ(client.stream(server.http_url("/"), {}), 0);
    EXPECT_EQ(client.rescode, CURLE_BAD_FUNCTION_ARGUMENT);
    EXPECT_EQ(client.errortext, "the stream sink is an empty function");
    Batch batch;
    Curl queued;
    batch.stream(queued, server.http_url("/"), {});
    batch.run();
    EXPECT_EQ(queued.rescode, CURLE_BAD_FUNCTION_ARGUMENT);
    EXPECT_EQ(queued.errortext, "the stream sink is an empty function");
    EXPECT_EQ(server.connections(), 0U);
}

} // namespace
} // namespace tarsek::testbed
