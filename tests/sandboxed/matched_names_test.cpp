// Rules that match host names, where the sandbox lets a test give names
// (all of them loopback): which hosts go past a proxy, which hosts a
// cookie's Domain reaches, and the public suffixes no site may set one for.
#include "../client_test.hpp"
#include "proxies.hpp"
#include "sandboxed.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace tarsek::testbed {
namespace {

std::string http_at(const char* host, const TestServer& server, const char* path)
{
    return "http://" + std::string(host) + ":" + std::to_string(server.http_port()) + path;
}

struct Bypass {
    const char* name;
    const char* hosts; // noproxy()
    const char* host;  // in the address
    bool direct;
};

void PrintTo(const Bypass& row, std::ostream* out)
{
    *out << row.name;
}

class NoProxyNames : public ::testing::TestWithParam<Bypass> {};

// A name matches itself and the names under it, without case, with or
// without a leading dot; never a name that merely ends the same, and never
// with a port.
TEST_P(NoProxyNames, MatchAsLibcurlDoes)
{
    TARSEK_REQUIRE_SANDBOX();
    if (const auto missing = Proxy::missing(Proxy::Kind::http)) {
        GTEST_SKIP() << *missing;
    }
    const Bypass& row = GetParam();
    const Proxy proxy({});
    TestServer server;
    server.route("/", Reply::ok("arrived"));
    Curl client;
    client.proxy(proxy.url()).noproxy(row.hosts);
    EXPECT_EQ(client.get(http_at(row.host, server, "/")), "arrived") << client.errortext;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].peer, row.direct ? "127.0.0.1" : kProxiedFrom);
}

INSTANTIATE_TEST_SUITE_P(Table, NoProxyNames,
                         ::testing::Values(Bypass{"itself", "site.test", site_host, true},
                                           Bypass{"under_it", "site.test", sub_site_host, true},
                                           Bypass{"leading_dot", ".site.test", site_host, true},
                                           Bypass{"leading_dot_under", ".site.test", sub_site_host, true},
                                           Bypass{"without_case", "SITE.Test", sub_site_host, true},
                                           Bypass{"a_suffix_too", "test", site_host, true},
                                           Bypass{"not_above", "api.site.test", site_host, false},
                                           Bypass{"not_a_bare_ending", "ite.test", site_host, false},
                                           Bypass{"not_with_a_port", "site.test:80", site_host, false},
                                           Bypass{"another", "other-name.test", site_host, false}),
                         ::testing::PrintToStringParamName());

TEST(ProxyNames, AProxyThatDoesNotResolveIsNamed)
{
    TARSEK_REQUIRE_SANDBOX();
    TestServer server;
    Curl client;
    client.proxy("http://user:s3cret@no-such-proxy.invalid:3128");
    EXPECT_EQ(client.get(server.http_url("/")), "");
    EXPECT_EQ(client.rescode, CURLE_COULDNT_RESOLVE_PROXY);
    EXPECT_NE(client.errortext.find("cannot resolve the proxy http://no-such-proxy.invalid:3128: "), std::string::npos)
        << client.errortext;
    EXPECT_EQ(client.errortext.find("s3cret"), std::string::npos);
}

// The cookie of each Set-Cookie line of `server`'s answers to
// "/set" is kept by one client, which then asks each of `hosts` for
// "/page": the Cookie line each got ("" for none).
std::vector<std::string> sent_after(const std::vector<std::string>& set_cookies, const char* from,
                                    const std::vector<const char*>& hosts)
{
    TestServer server;
    Reply reply = Reply::ok("set");
    for (const std::string& cookie : set_cookies) {
        reply = std::move(reply).with_header("Set-Cookie", cookie);
    }
    server.route("/set", std::move(reply));
    server.route("/page", Reply::ok("page"));
    Curl client;
    client.cookies(true);
    client.get(http_at(from, server, "/set"));
    for (const char* host : hosts) {
        client.get(http_at(host, server, "/page"));
    }
    std::vector<std::string> sent;
    for (const Request& request : server.requests()) {
        if (request.target == "/page") {
            const auto values = request.header_values("Cookie");
            sent.push_back(values.empty() ? "" : values.front());
        }
    }
    return sent;
}

// A Domain cookie reaches the names under its domain, a host-only one its
// host alone; none may be set for a public suffix.
TEST(CookieNames, DomainsReachWhatTheyNameAndNoPublicSuffix)
{
    TARSEK_REQUIRE_SANDBOX();
    EXPECT_EQ(sent_after({"wide=1; Domain=site.test", "own=1"}, sub_site_host, {site_host, sub_site_host}),
              (std::vector<std::string>{"wide=1", "own=1; wide=1"}));
    EXPECT_EQ(
        sent_after({"suffix=1; Domain=co.uk", "shop=1; Domain=example.co.uk"}, shop_host, {www_shop_host, shop_host}),
        (std::vector<std::string>{"shop=1", "shop=1"}));
}

// A Secure cookie, set over https, never goes over plain http; libcurl
// counts a loopback address and localhost as secure, a name like this one
// not.
TEST(CookieNames, SecureOnesStayOffPlainHttp)
{
    TARSEK_REQUIRE_SANDBOX();
    TestServer server;
    server.route("/secure",
                 Reply::ok("set").with_header("Set-Cookie", "safe=1; Secure").with_header("Set-Cookie", "open=1"));
    server.route("/page", Reply::ok("page"));
    const std::string https = "https://" + std::string(site_host) + ":" + std::to_string(server.https_port());
    Curl client;
    client.cookies(true).sslvalidate(false);
    client.get(https + "/secure");
    client.get(https + "/page");
    client.get(http_at(site_host, server, "/page"));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3U);
    EXPECT_EQ(requests[1].header_values("Cookie"), std::vector<std::string>{"open=1; safe=1"});
    EXPECT_EQ(requests[2].header_values("Cookie"), std::vector<std::string>{"open=1"});
}

} // namespace
} // namespace tarsek::testbed
