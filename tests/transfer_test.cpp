// The GET transfer: what get() returns and what it puts on the wire.
#include "closed_port.hpp"
#include "local_server.hpp"
#include "tarsek/curl.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarsek::testbed {
namespace {

std::string every_byte_value(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(i * 7 % 256);
    }
    return bytes;
}

// Over https the checks are off: the loopback server's CA is not trusted.
Curl client_for(Scheme scheme)
{
    Curl client;
    client.sslvalidate(scheme == Scheme::http);
    return client;
}

class Transfer : public ::testing::TestWithParam<Scheme> {
protected:
    std::string url(std::string_view path) const { return url_on(local.server, GetParam(), path); }
    LocalServer local;
};

TEST_P(Transfer, ReturnsTheBodyByteForByte)
{
    const struct {
        const char* path;
        std::string body;
    } cases[] = {
        {"/text", "hello, world\n"},
        {"/nul-bytes", std::string("a\0b\0\0c\0", 7)},
        {"/empty", ""},
        {"/all-bytes", every_byte_value(1 << 20)},
    };
    for (const auto& c : cases) {
        local.server.route(c.path, Reply::ok(c.body));
        Curl client = client_for(GetParam());
        const std::string got = client.get(url(c.path));
        EXPECT_EQ(client.rescode, CURLE_OK) << c.path;
        EXPECT_EQ(got.size(), c.body.size()) << c.path;
        EXPECT_TRUE(got == c.body) << c.path;
    }
}

TEST_P(Transfer, SendsOneGetForThePath)
{
    local.server.route("/page?q=1", Reply::ok("page"));
    Curl client = client_for(GetParam());
    EXPECT_EQ(client.get(url("/page?q=1")), "page");

    const auto requests = local.server.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/page?q=1");
    EXPECT_EQ(requests[0].tls, GetParam() == Scheme::https);
    EXPECT_EQ(requests[0].raw.rfind("GET /page?q=1 HTTP/1.1\r\n", 0), 0U) << requests[0].raw;
}

TEST_P(Transfer, SecondGetHoldsOnlyItsOwnBodyOnAFreshConnection)
{
    local.server.route("/long", Reply::ok("a much longer first body"));
    local.server.route("/short", Reply::ok("second"));
    Curl client = client_for(GetParam());
    EXPECT_EQ(client.get(url("/long")), "a much longer first body");
    EXPECT_EQ(client.get(url("/short")), "second");
    EXPECT_EQ(client.rescode, CURLE_OK);
    EXPECT_EQ(local.server.connections(), 2U);
}

TEST_P(Transfer, ErrorStatusIsACompletedTransferWithItsBody)
{
    local.server.route("/gone", Reply::status_with(404, "no such page"));
    local.server.route("/broken", Reply::status_with(500, std::string("oops\0", 5)));
    Curl client = client_for(GetParam());
    EXPECT_EQ(client.get(url("/gone")), "no such page");
    EXPECT_EQ(client.rescode, CURLE_OK);
    EXPECT_EQ(client.get(url("/broken")), std::string("oops\0", 5));
    EXPECT_EQ(client.rescode, CURLE_OK);
}

TEST_P(Transfer, RedirectIsNotFollowed)
{
    local.server.route("/from", Reply::redirect("/to", "moved: see /to"));
    local.server.route("/to", Reply::ok("the target"));
    Curl client = client_for(GetParam());
    EXPECT_EQ(client.get(url("/from")), "moved: see /to");
    EXPECT_EQ(client.rescode, CURLE_OK);
    EXPECT_EQ(local.server.requests().size(), 1U);
}

TEST_P(Transfer, FailureThenSuccessUpdatesTheCode)
{
    local.server.route("/ok", Reply::ok("fine"));
    Curl client = client_for(GetParam());
    EXPECT_EQ(client.get(""), "");
    EXPECT_NE(client.rescode, CURLE_OK);
    EXPECT_EQ(client.get(url("/ok")), "fine");
    EXPECT_EQ(client.rescode, CURLE_OK);
}

INSTANTIATE_TEST_SUITE_P(BothSchemes, Transfer, ::testing::Values(Scheme::http, Scheme::https),
                         ::testing::PrintToStringParamName());

TEST(TransferChecks, UntrustedCertificateIsRejectedByDefault)
{
    LocalServer local;
    local.server.route("/", Reply::ok("secret"));
    Curl client;
    EXPECT_EQ(client.rescode, CURLE_OK); // defined before the first get
    EXPECT_EQ(client.get(local.server.https_url("/")), "");
    EXPECT_EQ(client.rescode, CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_TRUE(local.server.requests().empty()) << "a request went out over an unverified connection";
}

TEST(TransferFailures, EndWithAnEmptyBodyAndTheLibraryCode)
{
    ClosedPort closed;
    const std::string refused = "://127.0.0.1:" + std::to_string(closed.port()) + "/";
    const struct {
        std::string url;
        CURLcode code;
    } cases[] = {
        {"https" + refused, CURLE_COULDNT_CONNECT},
        {"http" + refused, CURLE_COULDNT_CONNECT},
        {"", CURLE_URL_MALFORMAT},
        {"http://[::1", CURLE_URL_MALFORMAT},
    };
    for (const auto& c : cases) {
        Curl client;
        EXPECT_EQ(client.get(c.url), "") << c.url;
        EXPECT_EQ(client.rescode, c.code) << c.url;
    }
}

TEST(TransferSafety, OnlyHttpAndHttpsAreSpoken)
{
    LocalServer local;
    const std::string port = std::to_string(local.server.http_port());
    for (const std::string& url :
         std::vector<std::string>{"file:///etc/hostname", "file:///etc/passwd", "ftp://127.0.0.1:" + port + "/",
                                  "dict://127.0.0.1:" + port + "/", "gopher://127.0.0.1:" + port + "/",
                                  "telnet://127.0.0.1:" + port, "smtp://127.0.0.1:" + port}) {
        Curl client;
        EXPECT_EQ(client.get(url), "") << url;
        EXPECT_EQ(client.rescode, CURLE_UNSUPPORTED_PROTOCOL) << url;
    }
    EXPECT_EQ(local.server.connections(), 0U);
}

TEST(TransferSafety, AddressHoldingANulIsRefusedBeforeConnecting)
{
    LocalServer local;
    local.server.route("/ok", Reply::ok("must not be fetched"));
    for (const Scheme scheme : {Scheme::http, Scheme::https}) {
        std::string url = url_on(local.server, scheme, "/ok");
        url += std::string("\0/elsewhere", 11);
        Curl client = client_for(scheme);
        EXPECT_EQ(client.get(url), "") << scheme;
        EXPECT_EQ(client.rescode, CURLE_URL_MALFORMAT) << scheme;
    }
    EXPECT_EQ(local.server.connections(), 0U);
}

} // namespace
} // namespace tarsek::testbed
