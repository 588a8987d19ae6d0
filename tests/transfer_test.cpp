// The GET transfer: what get() returns and what it puts on the wire.
#include "client_test.hpp"
#include "helpers.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace tarsek::testbed {
namespace {

// Drives a Curl client against a TestServer and checks both ends of a transfer. A test registers
// its routes first, calls get(), then compares the returned body and the client's rescode,
// httpstatus or errortext with what the server recorded. The parameterised suites repeat their
// tests over http and https, while the plain tests at the end cover transfers that must fail and
// the spellings of a scheme that must work. Where an address has to be refused early, a connection
// count of zero shows that nothing reached the server.
class Transfer : public ::testing::TestWithParam<Scheme> {
protected:
    std::string url(std::string_view path) const { return server.url(GetParam(), path); }
    // GoogleTest builds a new fixture for each test and parameter, so routes and counts start
    // afresh and the tests can expect exact numbers.
    TestServer server;
};

TEST_P(Transfer, SendsOneGetForThePath)
{
    server.route("/page?q=1", Reply::ok("page"));
    Curl client = client_for(GetParam());
    EXPECT_EQ(client.get(url("/page?q=1")), "page");

    const auto requests = server.requests();
    // ASSERT rather than EXPECT, because indexing requests[0] below would be undefined on an empty
    // list.
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/page?q=1");
    EXPECT_EQ(requests[0].tls, GetParam() == Scheme::https);
    // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
    // test: 0 on a match, npos otherwise.
    EXPECT_EQ(requests[0].raw.rfind("GET /page?q=1 HTTP/1.1\r\n", 0), 0U) << requests[0].raw;
}

TEST_P(Transfer, SecondGetHoldsOnlyItsOwnBodyOnAFreshConnection)
{
    // The longer body comes first so that bytes left over from it would show up in the second
    // result.
    server.route("/long", Reply::ok("a much longer first body"));
    server.route("/short", Reply::ok("second"));
    Curl client = client_for(GetParam());
    EXPECT_EQ(client.get(url("/long")), "a much longer first body");
    EXPECT_EQ(client.get(url("/short")), "second");
    EXPECT_EQ(client.rescode, CURLE_OK);
    EXPECT_EQ(server.connections(), 2U);
}

TEST_P(Transfer, RedirectIsNotFollowed)
{
    // The target has a route of its own, so a client that did follow would return "the target" and
    // leave two requests in the log.
    server.route("/from", Reply::redirect("/to", "moved: see /to"));
    server.route("/to", Reply::ok("the target"));
    Curl client = client_for(GetParam());
    EXPECT_EQ(client.get(url("/from")), "moved: see /to");
    EXPECT_EQ(client.rescode, CURLE_OK);
    EXPECT_EQ(client.httpstatus, 302);
    EXPECT_EQ(client.errortext, "");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].target, "/from");
}

TEST_P(Transfer, FailureThenSuccessUpdatesTheCode)
{
    server.route("/ok", Reply::ok("fine"));
    Curl client = client_for(GetParam());
    // An empty address makes the first call fail. The same client is then reused, so a code that
    // stuck from the failure would be caught by the last check.
    EXPECT_EQ(client.get(""), "");
    EXPECT_NE(client.rescode, CURLE_OK);
    EXPECT_EQ(client.get(url("/ok")), "fine");
    EXPECT_EQ(client.rescode, CURLE_OK);
}

INSTANTIATE_TEST_SUITE_P(Schemes, Transfer, ::testing::Values(Scheme::http, Scheme::https),
                         ::testing::PrintToStringParamName());

// Answers whose body get() returns byte for byte, with CURLE_OK and the
// answer's own status: an HTTP error status is a completed transfer too.
struct BodyCase {
    const char* name;
    // Serves as both input and expectation: the test routes it, then compares the result with its
    // body and status.
    Reply reply;
};

// Rows print as their names in test output.
void PrintTo(const BodyCase& c, std::ostream* out)
{
    *out << c.name;
}

const std::vector<BodyCase>& body_cases()
{
    // Bodies holding NULs are given an explicit length, since building a string from a bare
    // literal stops at the first one: "a\0b\0\0c\0" with 7 keeps all seven bytes, without it only
    // "a". The static table is built on the first call and the returned reference stays valid
    // afterwards.
    static const std::vector<BodyCase> cases = {
        {"text", Reply::ok("hello, world\n")},
        {"nul_bytes", Reply::ok(std::string("a\0b\0\0c\0", 7))},
        {"empty", Reply::ok("")},
        {"every_byte_value_1MiB", Reply::ok(pattern_body(std::size_t{1} << 20))},
        {"status_404", Reply::status_with(404, "no such page")},
        {"status_500_with_nul", Reply::status_with(500, std::string("oops\0", 5))},
        {"chunked", Reply::chunked(pattern_body(70000), {"X-Checksum: 1"})},
        {"close_delimited", Reply::close_delimited(pattern_body(5000, 3))},
    };
    return cases;
}

class Bodies : public ::testing::TestWithParam<std::tuple<BodyCase, Scheme>> {};

TEST_P(Bodies, ComeBackByteForByte)
{
    const auto& [c, scheme] = GetParam();
    TestServer server;
    server.route("/", c.reply);
    Curl client = client_for(scheme);
    const std::string got = client.get(server.url(scheme, "/"));
    EXPECT_EQ(client.rescode, CURLE_OK);
    EXPECT_EQ(got.size(), c.reply.body.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print both bodies, which can be 1
    // MiB long.
    EXPECT_TRUE(got == c.reply.body);
    EXPECT_EQ(client.httpstatus, c.reply.status);
    EXPECT_EQ(client.errortext, "");
    EXPECT_EQ(server.requests().size(), 1U);
}

INSTANTIATE_TEST_SUITE_P(Table, Bodies, over_both_schemes(body_cases()), RowAndSchemeName());

TEST(TransferChecks, UntrustedCertificateIsRejectedByDefault)
{
    TestServer server;
    server.route("/", Reply::ok("secret"));
    // Built directly and without sslvalidate(false), so the default certificate check is what gets
    // tested.
    Curl client;
    EXPECT_EQ(client.rescode, CURLE_OK); // defined before the first get
    EXPECT_EQ(client.get(server.https_url("/")), "");
    EXPECT_EQ(client.rescode, CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_TRUE(server.requests().empty()) << "a request went out over an unverified connection";
}

// Failures before any answer: an empty body and libcurl's code. Ports are
// known only at run time, so the rows are a loop that names each.
struct RefusedCase {
    const char* name;
    std::string url;
    CURLcode code;
};

// The closed port serves the rows that must fail to connect. The open one serves addresses that
// must be refused although a server is listening there, so a wrong attempt would be counted.
std::vector<RefusedCase> refused_cases(std::uint16_t closed, std::uint16_t open)
{
    const std::string at = "://127.0.0.1:" + std::to_string(closed) + "/";
    const std::string on = "://127.0.0.1:" + std::to_string(open);
    return {
        {"https_nothing_listens", "https" + at, CURLE_COULDNT_CONNECT},
        {"http_nothing_listens", "http" + at, CURLE_COULDNT_CONNECT},
        {"empty_address", "", CURLE_URL_MALFORMAT},
        {"unclosed_bracket", "http://[::1", CURLE_URL_MALFORMAT},
        {"file_hostname", "file:///etc/hostname", CURLE_UNSUPPORTED_PROTOCOL},
        {"file_passwd", "file:///etc/passwd", CURLE_UNSUPPORTED_PROTOCOL},
        {"ftp", "ftp" + on + "/", CURLE_UNSUPPORTED_PROTOCOL},
        {"dict", "dict" + on + "/", CURLE_UNSUPPORTED_PROTOCOL},
        {"gopher", "gopher" + on + "/", CURLE_UNSUPPORTED_PROTOCOL},
        {"telnet", "telnet" + on, CURLE_UNSUPPORTED_PROTOCOL},
        {"smtp", "smtp" + on, CURLE_UNSUPPORTED_PROTOCOL},
        // No scheme at all: libcurl would guess one (http, or ftp for an
        // "ftp." name); the client takes only an address that says it.
        {"numeric_host_and_port", on.substr(3) + "/x", CURLE_URL_MALFORMAT},
        {"name_and_port", "localhost:" + std::to_string(open) + "/x", CURLE_URL_MALFORMAT},
        {"name_only", "localhost/x", CURLE_URL_MALFORMAT},
        {"ftp_looking_name", "ftp.localhost/x", CURLE_URL_MALFORMAT},
        {"scheme_relative", on.substr(1) + "/x", CURLE_URL_MALFORMAT},
        {"no_scheme_name", on + "/x", CURLE_URL_MALFORMAT},
    };
}

TEST(TransferFailures, EndWithAnEmptyBodyAndTheLibraryCode)
{
    // Nothing may listen on this port while the loop runs, or the two CURLE_COULDNT_CONNECT rows
    // would fail.
    const LoopbackSocket closed = loopback_socket(0, false);
    TestServer server;
    for (const RefusedCase& c : refused_cases(closed.port, server.http_port())) {
        SCOPED_TRACE(c.name);
        // A new client for each row keeps a code or error text from an earlier row from satisfying
        // the checks.
        Curl client;
        EXPECT_EQ(client.get(c.url), "");
        EXPECT_EQ(client.rescode, c.code);
        EXPECT_NE(client.errortext, "");
    }
    EXPECT_EQ(server.connections(), 0U) << "only http and https may be spoken";
}

TEST(TransferSafety, EitherCaseOfHttpOrHttpsIsTaken)
{
    TestServer server;
    server.route("/x", Reply::ok("reached"));
    const std::string http = server.http_url("/x").substr(4);   // "://127.0.0.1:PORT/x"
    const std::string https = server.https_url("/x").substr(5); // "://127.0.0.1:PORT/x"
    for (const std::string& url : {"HTTP" + http, "Http" + http, "HTTPS" + https, "hTtPs" + https}) {
        Curl client;
        // Needed for the https spellings, as the server's certificate is rejected by default.
        client.sslvalidate(false);
        EXPECT_EQ(client.get(url), "reached") << url;
        EXPECT_EQ(client.rescode, CURLE_OK) << url;
    }
}

TEST(TransferSafety, AddressHoldingANulIsRefusedBeforeConnecting)
{
    TestServer server;
    server.route("/ok", Reply::ok("must not be fetched"));
    for (const Scheme scheme : {Scheme::http, Scheme::https}) {
        std::string url = server.url(scheme, "/ok");
        // The length 11 counts the NUL plus the ten characters of "/elsewhere". An address cut at
        // the NUL would be the valid "/ok" route, so the test would then see its body instead of
        // an empty string.
        url += std::string("\0/elsewhere", 11);
        Curl client = client_for(scheme);
        EXPECT_EQ(client.get(url), "") << scheme;
        EXPECT_EQ(client.rescode, CURLE_URL_MALFORMAT) << scheme;
    }
    EXPECT_EQ(server.connections(), 0U);
}

} // namespace
} // namespace tarsek::testbed
