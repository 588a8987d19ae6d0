// The client's pure rules, each by a table with no server: which hop comes
// after an answer, what a method becomes, whose origin an address is, how a
// Location resolves, which text is a token, how error text is made
// printable, how an answer's header lines are read, and which tries are
// tried again after how long.
#include "exchange.hpp"
#include "hops.hpp"
#include "proxy.hpp"
#include "retries.hpp"
#include "sinks.hpp"
#include "text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tarsek::detail {
namespace {

using Kind = NextHop::Kind;

struct NextHopRow {
    const char* name;
    long status;
    std::optional<std::string> location;
    // The hop: its address, method, whether what goes to the first origin
    // alone went along,
    // whether it or one before was https, redirects followed before it and
    // the most allowed.
    std::string url;
    std::string_view method;
    bool origin_bound;
    bool was_https;
    long followed;
    long most;
    // What must follow.
    Kind kind;
    std::string next_url = {};
    std::string_view next_method = {};
    bool keeps_body = true;
    bool next_lines = true;
    CURLcode code = CURLE_OK;
    std::string reason = {};
};

void PrintTo(const NextHopRow& row, std::ostream* out)
{
    *out << row.name;
}

const std::string first = "http://example.test/start";

const NextHopRow next_hop_rows[] = {
    {"final_200", 200, std::nullopt, first, "GET", true, false, 0, 5, Kind::final},
    {"not_following", 302, "/next", first, "GET", true, false, 0, 0, Kind::final},
    {"no_location", 302, std::nullopt, first, "GET", true, false, 0, 5, Kind::final},
    {"status_300", 300, "/next", first, "GET", true, false, 0, 5, Kind::final},
    {"status_304", 304, "/next", first, "GET", true, false, 0, 5, Kind::final},
    {"same_origin", 302, "/next", first, "GET", true, false, 0, 5, Kind::follow, "http://example.test/next", "GET"},
    {"relative_path", 301, "next", "http://example.test/dir/here", "GET", true, false, 0, 5, Kind::follow,
     "http://example.test/dir/next", "GET"},
    {"other_host", 302, "http://other.test/", first, "GET", true, false, 0, 5, Kind::follow, "http://other.test/",
     "GET", true, false},
    {"other_port", 302, "http://example.test:8080/", first, "GET", true, false, 0, 5, Kind::follow,
     "http://example.test:8080/", "GET", true, false},
    {"host_case", 302, "http://EXAMPLE.test/x", first, "GET", true, false, 0, 5, Kind::follow, "http://EXAMPLE.test/x",
     "GET", true, true},
    {"explicit_default_port", 302, "http://example.test:80/x", first, "GET", true, false, 0, 5, Kind::follow,
     "http://example.test:80/x", "GET", true, true},
    {"lines_stay_off", 302, "/back", "http://other.test/away", "GET", false, false, 1, 5, Kind::follow,
     "http://other.test/back", "GET", true, false},
    {"back_home_lines_stay_off", 302, first, "http://other.test/away", "GET", false, false, 1, 5, Kind::follow, first,
     "GET", true, false},
    {"http_to_https", 302, "https://example.test/", first, "GET", true, false, 0, 5, Kind::follow,
     "https://example.test/", "GET", true, false},
    {"post_301", 301, "/next", first, "POST", true, false, 0, 5, Kind::follow, "http://example.test/next", "GET",
     false},
    {"post_302", 302, "/next", first, "POST", true, false, 0, 5, Kind::follow, "http://example.test/next", "GET",
     false},
    {"put_302", 302, "/next", first, "PUT", true, false, 0, 5, Kind::follow, "http://example.test/next", "PUT"},
    {"put_303", 303, "/next", first, "PUT", true, false, 0, 5, Kind::follow, "http://example.test/next", "GET", false},
    {"head_303", 303, "/next", first, "HEAD", true, false, 0, 5, Kind::follow, "http://example.test/next", "HEAD"},
    {"post_307", 307, "/next", first, "POST", true, false, 0, 5, Kind::follow, "http://example.test/next", "POST"},
    {"patch_308", 308, "/next", first, "PATCH", true, false, 0, 5, Kind::follow, "http://example.test/next", "PATCH"},
    {"limit_reached",
     302,
     "/next",
     first,
     "GET",
     true,
     false,
     5,
     5,
     Kind::refused,
     {},
     {},
     true,
     true,
     CURLE_TOO_MANY_REDIRECTS,
     "more than 5 redirects"},
    {"limit_of_one",
     302,
     "/next",
     first,
     "GET",
     true,
     false,
     1,
     1,
     Kind::refused,
     {},
     {},
     true,
     true,
     CURLE_TOO_MANY_REDIRECTS,
     "more than 1 redirect"},
    {"https_to_http",
     302,
     "http://example.test/",
     "https://example.test/",
     "GET",
     true,
     true,
     0,
     5,
     Kind::refused,
     {},
     {},
     true,
     true,
     CURLE_UNSUPPORTED_PROTOCOL,
     "redirect from https to http refused"},
    {"http_after_https",
     302,
     "http://example.test/",
     "http://example.test/b",
     "GET",
     true,
     true,
     1,
     5,
     Kind::refused,
     {},
     {},
     true,
     true,
     CURLE_UNSUPPORTED_PROTOCOL,
     "redirect from https to http refused"},
    {"file_scheme",
     302,
     "file:///etc/passwd",
     first,
     "GET",
     true,
     false,
     0,
     5,
     Kind::refused,
     {},
     {},
     true,
     true,
     CURLE_UNSUPPORTED_PROTOCOL,
     "redirect to a scheme other than http or https refused"},
    {"unreadable",
     302,
     "http://[::1",
     first,
     "GET",
     true,
     false,
     0,
     5,
     Kind::refused,
     {},
     {},
     true,
     true,
     CURLE_URL_MALFORMAT,
     "the redirect's Location cannot be read as an address"},
    {"blank_encoded", 302, "/a b", first, "GET", true, false, 0, 5, Kind::follow, "http://example.test/a%20b", "GET"},
};

class NextHopRule : public ::testing::TestWithParam<NextHopRow> {};

TEST_P(NextHopRule, FollowsTheRedirectRules)
{
    const NextHopRow& row = GetParam();
    const Origin origin = origin_of(first);
    // Alike whether the hop's address came printed by libcurl or not, and
    // whether it came parsed or not.
    const std::string printed = resolve(row.url, row.url);
    for (const bool known : {false, true}) {
        SCOPED_TRACE(known ? "printed and parsed" : "neither");
        ParsedUrl parsed = known ? parse(row.url) : ParsedUrl();
        HopState state{origin,       row.url,  row.method, row.origin_bound, row.was_https,
                       row.followed, row.most, {},         nullptr};
        if (known) {
            state.printed = printed;
            state.parsed = &parsed;
        }
        const NextHop next = next_hop(row.status, row.location ? &*row.location : nullptr, state);
        ASSERT_EQ(next.kind, row.kind);
        EXPECT_EQ(next.code, row.code);
        EXPECT_EQ(next.reason, row.reason);
        if (row.kind == Kind::follow) {
            EXPECT_EQ(next.url, row.next_url);
            EXPECT_EQ(next.method, row.next_method);
            EXPECT_EQ(next.keeps_body, row.keeps_body);
            EXPECT_EQ(next.origin_bound, row.next_lines);
            if (parsed) {
                EXPECT_EQ(resolve(*parsed, next.url), next.url) << "what is carried parses another address";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, NextHopRule, ::testing::ValuesIn(next_hop_rows),
                         [](const auto& info) { return std::string(info.param.name); });

struct MethodRow {
    long status;
    std::string_view method;
    std::string_view after;
    bool keeps_body;
};

TEST(MethodAfter, BrowsersRules)
{
    const MethodRow rows[] = {
        {301, "POST", "GET", false},     {302, "POST", "GET", false}, {303, "POST", "GET", false},
        {307, "POST", "POST", true},     {308, "POST", "POST", true}, {301, "PUT", "PUT", true},
        {302, "DELETE", "DELETE", true}, {303, "PUT", "GET", false},  {303, "HEAD", "HEAD", true},
        {303, "GET", "GET", false},      {301, "GET", "GET", true},   {302, "post", "post", true},
    };
    for (const MethodRow& row : rows) {
        const NextMethod next = method_after(row.status, row.method);
        EXPECT_EQ(next.method, row.after) << row.status << " " << row.method;
        EXPECT_EQ(next.keeps_body, row.keeps_body) << row.status << " " << row.method;
    }
}

struct OriginRow {
    std::string url;
    Origin origin;
};

TEST(OriginOf, SchemeLowerCaseHostAndExplicitPort)
{
    const OriginRow rows[] = {
        {"http://example.test/path", {"http", "example.test", "80"}},
        {"HTTPS://Example.TEST/", {"https", "example.test", "443"}},
        {"http://example.test:8080", {"http", "example.test", "8080"}},
        {"https://user:secret@example.test:444/x?y#z", {"https", "example.test", "444"}},
        {"http://127.0.0.1:9/", {"http", "127.0.0.1", "9"}},
        {"http://[::1]:8000/", {"http", "[::1]", "8000"}},
        {"http://[::1", {}},
        {"not an address", {}},
    };
    for (const OriginRow& row : rows) {
        const Origin got = origin_of(row.url);
        EXPECT_TRUE(got == row.origin) << row.url << ": " << got.scheme << " " << got.host << " " << got.port;
    }
}

struct ResolveRow {
    std::string base;
    std::string location;
    std::string resolved; // empty: cannot be read
};

TEST(Resolve, AsLibcurlFollows)
{
    const ResolveRow rows[] = {
        {"http://a.test/x/y", "/z", "http://a.test/z"},
        {"http://a.test/x/y", "z", "http://a.test/x/z"},
        {"http://a.test/a/b/c", "../../d/./e", "http://a.test/d/e"},
        {"http://a.test/x", "https://b.test:8443/q?r=1", "https://b.test:8443/q?r=1"},
        {"http://a.test/x", "//b.test/y", "http://b.test/y"},
        {"http://a.test/x", "?only=query", "http://a.test/x?only=query"},
        {"http://a.test/x", "/with space", "http://a.test/with%20space"},
        {"http://a.test/x", "/caf\xc3\xa9", "http://a.test/caf%c3%a9"},
        {"http://a.test/x", "http://[::1", ""},
        {"not an address", "/z", ""},
    };
    for (const ResolveRow& row : rows) {
        EXPECT_EQ(resolve(row.base, row.location), row.resolved) << row.base << " + " << row.location;
    }
}

// The short way for a path on the same origin takes what it can and gives
// exactly what libcurl's resolving gives; the rest it leaves to that.
TEST(ResolvePath, GivesWhatResolveGivesOrNothing)
{
    const ResolveRow rows[] = {
        {"http://a.test/x/y", "/z", "http://a.test/z"},
        {"https://u:p@A.test:8443/x?q#f", "/z?r=1#s", "https://u:p@A.test:8443/z?r=1#s"},
        {"http://[::1]:80/x", "/a+b?c%20d", "http://[::1]:80/a+b?c%20d"},
        {"http://a.test/x", "/a#b?", "http://a.test/a#b?"},
        {"HTTP://a.test", "/", "http://a.test/"},
        // left to resolve()
        {"http://a.test/x", "z", ""},
        {"http://a.test/x", "//b.test/y", ""},
        {"http://a.test/x", "/with space", ""},
        {"http://a.test/x", "/caf\xc3\xa9", ""},
        {"http://a.test/x", "/a/../b", ""},
        {"http://a.test/x", "/a/%2E%2e/b", ""},
        {"http://a.test/x", "/a?", ""},
        {"http://a.test/x", "/a?#b", ""},
        {"http://a.test/x", "/a#", ""},
        {"http://a.test/x", "/a\\b", ""},
        {"http://b\xc3\xbc"
         "cher.test/x",
         "/z", ""},
        {"no address", "/z", ""},
    };
    for (const ResolveRow& row : rows) {
        EXPECT_EQ(resolve_path(resolve(row.base, row.base), row.location), row.resolved)
            << row.base << " + " << row.location;
    }
    // Paths drawn from printable ASCII, heavy in what resolving changes.
    const std::string bases[] = {"http://127.0.0.1:8080/dir/page", "https://user:pw@Example.TEST/a?b#c",
                                 "http://[::1]:99/x/y/", "https://h.test:443/", "HTTP://h.test"};
    const std::string common = "/./..?#%2eE%41az09-_~!$&'()*+,;=:@[]{}|^`\"<>";
    std::uint32_t seed = 20261226;
    const auto next = [&seed] { return seed = seed * 1664525U + 1013904223U; };
    int taken = 0;
    for (int n = 0; n < 2000; ++n) {
        std::string location = "/";
        for (std::uint32_t length = next() >> 28; length > 0; --length) {
            location += (next() >> 30) == 0 ? static_cast<char>(0x21 + (next() >> 8) % 94)
                                            : common[(next() >> 8) % common.size()];
        }
        for (const std::string& base : bases) {
            const std::string quick = resolve_path(resolve(base, base), location);
            if (!quick.empty()) {
                ++taken;
                EXPECT_EQ(quick, resolve(base, location)) << base << " + " << location;
            }
        }
    }
    EXPECT_GT(taken, 5000) << "the short way took too few to tell";
}

TEST(IsToken, HttpTokenCharactersOnly)
{
    for (const char* token : {"GET", "X-Custom_1", "!#$%&'*+-.^_`|~", "a", "M-SEARCH"}) {
        EXPECT_TRUE(is_token(token)) << token;
    }
    for (const std::string& text :
         {std::string(), std::string("a b"), std::string("a:b"), std::string("a\tb"), std::string("caf\xc3\xa9"),
          std::string("a\0b", 3), std::string("(x)"), std::string("a/b"), std::string("\"q\"")}) {
        EXPECT_FALSE(is_token(text)) << text;
    }
}

TEST(Printable, EscapesEveryByteOutsidePrintableAsciiAndCutsLongText)
{
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"plain text", "plain text"},
        {"tab\there", "tab\\x09here"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {"caf\xc3\xa9", "caf\\xc3\\xa9"},
        {"del\x7f", "del\\x7f"},
        {"line\r\nend", "line\\x0d\\x0aend"},
    };
    for (const auto& [text, shown] : rows) {
        EXPECT_EQ(printable(text), shown);
    }
    EXPECT_EQ(printable(std::string(1024, 'a')), std::string(1024, 'a'));
    EXPECT_EQ(printable(std::string(1025, 'a')), std::string(1021, 'a') + "...");
    // The cut never falls inside an escape.
    const std::string escaped = printable(std::string(1017, 'a') + "\x01\x02");
    EXPECT_EQ(escaped, std::string(1017, 'a') + "\\x01...");
    EXPECT_LE(escaped.size(), 1024U);
}

// A sink that keeps nothing, for reading header lines alone.
class Discard final : public Sink {
public:
    bool take(std::string_view /*chunk*/) noexcept override { return true; }
};

struct HeadRow {
    const char* name;
    std::vector<std::string> lines; // as libcurl hands them over, line ends included
    long status;
    HeaderLines headers;
};

void PrintTo(const HeadRow& row, std::ostream* out)
{
    *out << row.name;
}

const HeadRow head_rows[] = {
    {"plain",
     {"HTTP/1.1 200 OK\r\n", "Content-Type: text/plain\r\n", "X-A:  spaced  \r\n", "\r\n"},
     200,
     {{"Content-Type", "text/plain"}, {"X-A", "spaced"}}},
    {"repeated_names",
     {"HTTP/1.1 200 OK\r\n", "Set-Cookie: a=1\r\n", "Set-Cookie: b=2\r\n", "\r\n"},
     200,
     {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}},
    {"interim_answers_dropped",
     {"HTTP/1.1 103 Early Hints\r\n", "Link: </a>\r\n", "\r\n", "HTTP/1.1 204 No Content\r\n", "X-B: 2\r\n", "\r\n"},
     204,
     {{"X-B", "2"}}},
    {"folded_line",
     {"HTTP/1.1 200 OK\r\n", "X-Long: first\r\n", " second\r\n", "\tthird\r\n", "\r\n"},
     200,
     {{"X-Long", "first second third"}}},
    {"no_colon_and_empty_value",
     {"HTTP/1.1 200 OK\r\n", "NoColon\r\n", "X-Empty:\r\n", "\r\n"},
     200,
     {{"NoColon", ""}, {"X-Empty", ""}}},
    {"trailers_not_kept",
     {"HTTP/1.1 200 OK\r\n", "Transfer-Encoding: chunked\r\n", "\r\n", "X-Trailer: late\r\n", "\r\n"},
     200,
     {{"Transfer-Encoding", "chunked"}}},
    {"http2_status", {"HTTP/2 404 \r\n", "content-length: 0\r\n", "\r\n"}, 404, {{"content-length", "0"}}},
    {"bad_status", {"HTTP/1.1 abc\r\n", "\r\n"}, 0, {}},
};

class HeadLines : public ::testing::TestWithParam<HeadRow> {};

TEST_P(HeadLines, KeepTheFinalAnswersSection)
{
    const HeadRow& row = GetParam();
    Discard sink;
    Exchange answer(sink, AnswerRules{});
    for (const std::string& line : row.lines) {
        EXPECT_EQ(answer.on_header(line.data(), line.size()), line.size()) << line;
    }
    EXPECT_EQ(answer.status(), row.status);
    EXPECT_EQ(answer.headers(), row.headers);
}

INSTANTIATE_TEST_SUITE_P(Table, HeadLines, ::testing::ValuesIn(head_rows),
                         [](const auto& info) { return std::string(info.param.name); });

struct RetryRow {
    const char* name;
    TryEnd end;
    bool retried;
};

void PrintTo(const RetryRow& row, std::ostream* out)
{
    *out << row.name;
}

const RetryRow retry_rows[] = {
    {"refused_get", {CURLE_COULDNT_CONNECT, 0, "GET"}, true},
    {"refused_post", {CURLE_COULDNT_CONNECT, 0, "POST"}, true},
    {"unresolved_patch", {CURLE_COULDNT_RESOLVE_HOST, 0, "PATCH"}, true},
    {"connect_limit_post", {CURLE_OPERATION_TIMEDOUT, 0, "POST", false}, true},
    {"time_limit_connected", {CURLE_OPERATION_TIMEDOUT, 0, "GET", true}, false},
    {"tls_failure", {CURLE_PEER_FAILED_VERIFICATION, 0, "GET"}, false},
    {"tls_handshake", {CURLE_SSL_CONNECT_ERROR, 0, "GET"}, false},
    {"nothing_get", {CURLE_GOT_NOTHING, 0, "GET", true}, true},
    {"nothing_post", {CURLE_GOT_NOTHING, 0, "POST", true}, false},
    {"recv_put", {CURLE_RECV_ERROR, 0, "PUT", true}, true},
    {"send_delete", {CURLE_SEND_ERROR, 0, "DELETE", true}, true},
    {"partial_options", {CURLE_PARTIAL_FILE, 0, "OPTIONS", true}, true},
    {"partial_patch", {CURLE_PARTIAL_FILE, 0, "PATCH", true}, false},
    {"partial_lower_case_get", {CURLE_PARTIAL_FILE, 0, "get", true}, false},
    {"status_503_get", {CURLE_OK, 503, "GET", true}, true},
    {"status_429_head", {CURLE_OK, 429, "HEAD", true}, true},
    {"status_502_put", {CURLE_OK, 502, "PUT", true}, true},
    {"status_504_get", {CURLE_OK, 504, "GET", true}, true},
    {"status_503_post", {CURLE_OK, 503, "POST", true}, false},
    {"status_500_get", {CURLE_OK, 500, "GET", true}, false},
    {"status_404_get", {CURLE_OK, 404, "GET", true}, false},
    {"status_200_get", {CURLE_OK, 200, "GET", true}, false},
    {"body_limit", {CURLE_FILESIZE_EXCEEDED, 200, "GET", true, true}, false},
    {"own_stop_of_503", {CURLE_WRITE_ERROR, 503, "GET", true, true}, false},
    {"stream_has_bytes", {CURLE_PARTIAL_FILE, 0, "GET", true, false, true}, false},
    {"aborted", {CURLE_ABORTED_BY_CALLBACK, 0, "GET", true, true}, false},
};

class RetryRule : public ::testing::TestWithParam<RetryRow> {};

TEST_P(RetryRule, RetriesOnlyWhatIsSafeToSendAgain)
{
    EXPECT_EQ(retryable(GetParam().end), GetParam().retried);
}

INSTANTIATE_TEST_SUITE_P(Table, RetryRule, ::testing::ValuesIn(retry_rows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RetryWait, FullJitterUnderADoublingWindowUpToThirtySeconds)
{
    using std::chrono::milliseconds;
    struct Row {
        long k;
        std::int64_t base;
        double unit;
        milliseconds wait;
    };
    const Row rows[] = {
        {1, 250, 0.0, milliseconds(0)},
        {1, 250, 0.5, milliseconds(125)},
        {1, 250, 0.999, milliseconds(249)},
        {2, 250, 0.5, milliseconds(250)},
        {3, 250, 0.5, milliseconds(500)},
        {8, 250, 0.999, milliseconds(29970)},
        {9, 250, 0.999, milliseconds(29970)},
        {60, 250, 1.0, milliseconds(30000)},
        {1000000, 250, 0.5, milliseconds(15000)},
        {3, 0, 0.9, milliseconds(0)},
        {2, -5, 0.9, milliseconds(0)},
        {1, 100000, 0.5, milliseconds(15000)},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(jittered_wait(row.k, row.base, row.unit), row.wait)
            << "retry " << row.k << ", base " << row.base << ", unit " << row.unit;
    }
}

TEST(RetryWait, RetryAfterInSecondsOrAsADateAtMostAMinute)
{
    using std::chrono::milliseconds;
    const std::time_t now = curl_getdate("Sat, 26 Dec 2026 10:00:00 GMT", nullptr);
    ASSERT_NE(now, -1);
    const std::vector<std::pair<std::string, std::optional<milliseconds>>> rows = {
        {"0", milliseconds(0)},
        {"1", milliseconds(1000)},
        {" 7 ", milliseconds(7000)},
        {"60", milliseconds(60000)},
        {"3600", milliseconds(60000)},
        {"99999999999999999999999", milliseconds(60000)},
        {"Sat, 26 Dec 2026 10:00:05 GMT", milliseconds(5000)},
        {"Saturday, 26-Dec-26 10:00:30 GMT", milliseconds(30000)},
        {"Sat Dec 26 10:00:02 2026", milliseconds(2000)},
        {"Sat, 26 Dec 2026 09:00:00 GMT", milliseconds(0)},
        {"Sat, 26 Dec 2026 11:00:00 GMT", milliseconds(60000)},
        {"-1", std::nullopt},
        {"", std::nullopt},
        {"soon", std::nullopt},
    };
    for (const auto& [value, wait] : rows) {
        EXPECT_EQ(retry_after(value, now), wait) << '"' << value << '"';
    }
}

// A proxy address is kept as scheme://host[:port] with its login apart and
// decoded; what cannot be used is refused, saying nothing of the address.
TEST(ReadProxy, KeepsTheLoginApartAndRefusesOtherSchemes)
{
    struct Row {
        std::string url;
        const char* kept; // nullptr: refused
        std::string user;
        std::string password;
    };
    const std::vector<Row> rows = {
        {"", "", "", ""},
        {"http://127.0.0.1:3128", "http://127.0.0.1:3128", "", ""},
        {"HTTPS://Proxy.Example:443/", "https://Proxy.Example:443", "", ""},
        {"socks5://u:p@host", "socks5://host", "u", "p"},
        {"socks5h://us%25er:p%40ss%3Aw%2Frd@host:1080", "socks5h://host:1080", "us%er", "p@ss:w/rd"},
        {"http://only-user@host:8080", "http://host:8080", "only-user", ""},
        {"http://[::1]:3128", "http://[::1]:3128", "", ""},
        {"http://u:%00@host", nullptr, "", ""},
        {"ftp://u:secret@host", nullptr, "", ""},
        {"socks4://host", nullptr, "", ""},
        {"host:3128", nullptr, "", ""},
        {"http://", nullptr, "", ""},
        {"http://host:99999", nullptr, "", ""},
        {std::string("http://ho\0st", 12), nullptr, "", ""},
    };
    for (const Row& row : rows) {
        ProxySetting read;
        const Refusal refusal = read_proxy(row.url, read);
        if (row.kept == nullptr) {
            EXPECT_NE(refusal.code, CURLE_OK) << row.url;
            EXPECT_EQ(read.url, "") << row.url;
            EXPECT_EQ(read.password, "") << row.url;
            EXPECT_EQ(std::string(refusal.reason).find("secret"), std::string::npos);
            continue;
        }
        EXPECT_EQ(refusal.code, CURLE_OK) << row.url << ": " << refusal.reason;
        EXPECT_EQ(read.url, row.kept) << row.url;
        EXPECT_EQ(read.user, row.user) << row.url;
        EXPECT_EQ(read.password, row.password) << row.url;
    }
}

} // namespace
} // namespace tarsek::detail
