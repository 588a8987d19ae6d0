// Proxies over the wire, against real ones the tests start (tinyproxy for
// HTTP and CONNECT, microsocks for SOCKS5, tinyproxy behind TLS for an https
// proxy): each proxy reaches the server from kProxiedFrom, so the server's
// record tells a proxied request from a direct one. Where what the proxy
// itself is sent matters, a test server stands in for the proxy and records
// it.
#include "ca_files.hpp"
#include "client_test.hpp"
#include "proxies.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tarsek::testbed {
namespace {

#define TARSEK_REQUIRE_PROXY(kind)                                                                                     \
    do {                                                                                                               \
        if (const auto missing = Proxy::missing(kind)) {                                                               \
            GTEST_SKIP() << *missing;                                                                                  \
        }                                                                                                              \
    } while (false)

Proxy::Options with(Proxy::Kind kind, std::string user = "", std::string password = "",
                    std::vector<std::uint16_t> connect_ports = {})
{
    Proxy::Options options;
    options.kind = kind;
    options.user = std::move(user);
    options.password = std::move(password);
    options.connect_ports = std::move(connect_ports);
    return options;
}

const CaFiles& trusted()
{
    static const CaFiles files(test_ca());
    return files;
}

std::string base64(std::string_view text)
{
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    const int size =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    out.resize(static_cast<std::size_t>(size));
    return out;
}

// Every request the server saw came through the proxy, or every one came
// direct.
void expect_all_from(const TestServer& server, const std::string& peer, std::size_t count)
{
    const auto requests = server.requests();
    EXPECT_EQ(requests.size(), count);
    for (const Request& request : requests) {
        EXPECT_EQ(request.peer, peer) << request.method << " " << request.target;
    }
}

struct Route {
    const char* name;
    Proxy::Kind kind;
    const char* scheme; // of the proxy's address; empty: the kind's own
    Scheme origin;
};

void PrintTo(const Route& row, std::ostream* out)
{
    *out << row.name;
}

class ThroughEachProxy : public ::testing::TestWithParam<Route> {};

// A get, a post and a followed redirect go through the proxy, with the
// checks on end to end: the server's certificate, and an https proxy's own.
TEST_P(ThroughEachProxy, GetPostAndRedirect)
{
    const Route& row = GetParam();
    TARSEK_REQUIRE_PROXY(row.kind);
    const Proxy proxy(with(row.kind));
    TestServer server;
    server.route("/page", Reply::ok("through"));
    server.route("/hop", Reply::redirect("/page", ""));
    const auto url = [&](const char* path) {
        return row.origin == Scheme::https ? server.https_url(path) : server.http_url(path);
    };
    Curl client;
    client.proxy(proxy.url("", row.scheme)).cafile(trusted().file()).followredirects(2);
    EXPECT_EQ(client.get(url("/page")), "through") << client.errortext;
    EXPECT_EQ(client.post(url("/page"), "sent"), "through") << client.errortext;
    EXPECT_EQ(client.get(url("/hop")), "through") << client.errortext;
    EXPECT_EQ(client.rescode, CURLE_OK);
    expect_all_from(server, kProxiedFrom, 4);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4U);
    EXPECT_EQ(requests[1].body, "sent");
    if (row.kind != Proxy::Kind::socks5) {
        if (row.origin == Scheme::https) {
            EXPECT_NE(proxy.log().find("CONNECT 127.0.0.1:" + std::to_string(server.https_port())), std::string::npos)
                << proxy.log();
        } else {
            EXPECT_NE(requests[0].header_values("Via").at(0).find("tinyproxy"), std::string::npos);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ThroughEachProxy,
                         ::testing::Values(Route{"http_to_http", Proxy::Kind::http, "", Scheme::http},
                                           Route{"http_tunnel_to_https", Proxy::Kind::http, "", Scheme::https},
                                           Route{"https_to_http", Proxy::Kind::https, "", Scheme::http},
                                           Route{"https_tunnel_to_https", Proxy::Kind::https, "", Scheme::https},
                                           Route{"socks5_to_http", Proxy::Kind::socks5, "", Scheme::http},
                                           Route{"socks5_to_https", Proxy::Kind::socks5, "", Scheme::https},
                                           Route{"socks5h_to_https", Proxy::Kind::socks5, "socks5h", Scheme::https}),
                         ::testing::PrintToStringParamName());

// The login in the address goes to the proxy, decoded, as
// Proxy-Authorization; the caller's lines and no login reach the server,
// and a CONNECT carries the login alone. A test server standing in for the
// proxy records what a proxy is sent.
TEST(ProxyLogin, GoesToTheProxyAloneAndDecoded)
{
    TestServer stand_in;
    stand_in.route("http://127.0.0.1:9/page", Reply::ok("from the stand-in"));
    Curl client;
    client.proxy("http://us%25er:p%40ss%3Aw%2Frd@127.0.0.1:" + std::to_string(stand_in.http_port()))
        .header("X-Token", "for the server");
    EXPECT_EQ(client.get("http://127.0.0.1:9/page"), "from the stand-in") << client.errortext;
    EXPECT_EQ(client.get("https://127.0.0.1:9/page"), "");
    EXPECT_EQ(client.rescode, CURLE_RECV_ERROR);
    EXPECT_NE(client.errortext.find("refused the tunnel with status 404"), std::string::npos) << client.errortext;
    EXPECT_EQ(client.errortext.find("p@ss"), std::string::npos) << "the password is never shown";
    const auto seen = stand_in.requests();
    ASSERT_EQ(seen.size(), 2U);
    const std::vector<std::string> login{"Basic " + base64("us%er:p@ss:w/rd")};
    EXPECT_EQ(seen[0].header_values("Proxy-Authorization"), login);
    EXPECT_EQ(seen[1].method, "CONNECT");
    EXPECT_EQ(seen[1].target, "127.0.0.1:9");
    EXPECT_EQ(seen[1].header_values("Proxy-Authorization"), login);
    EXPECT_TRUE(seen[1].header_values("X-Token").empty()) << seen[1].raw;
}

TEST(ProxyLogin, NeverReachesAServerOnAnyHop)
{
    TARSEK_REQUIRE_PROXY(Proxy::Kind::http);
    const Proxy proxy(with(Proxy::Kind::http, "alice", "s3cret"));
    TestServer first;
    TestServer second;
    second.route("/end", Reply::ok("arrived"));
    first.route("/away", Reply::redirect(second.http_url("/end"), ""));
    first.route("/page", Reply::ok("tunnelled"));
    Curl client;
    client.proxy(proxy.url("alice:s3cret")).cafile(trusted().file()).followredirects(1);
    EXPECT_EQ(client.get(first.http_url("/away")), "arrived") << client.errortext;
    EXPECT_EQ(client.get(first.https_url("/page")), "tunnelled") << client.errortext;
    for (const TestServer* server : {&first, &second}) {
        for (const Request& request : server->requests()) {
            EXPECT_EQ(request.peer, kProxiedFrom);
            EXPECT_TRUE(request.header_values("Proxy-Authorization").empty()) << request.raw;
        }
    }
    EXPECT_EQ(first.requests().size(), 2U);
    EXPECT_EQ(second.requests().size(), 1U);
}

TEST(ProxyLogin, ASocksLoginIsDecodedToo)
{
    TARSEK_REQUIRE_PROXY(Proxy::Kind::socks5);
    const Proxy socks(with(Proxy::Kind::socks5, "us%er", "p@ss:w/rd"));
    TestServer server;
    server.route("/page", Reply::ok("tunnelled"));
    Curl client;
    client.proxy(socks.url("us%25er:p%40ss%3Aw%2Frd")).sslvalidate(false);
    EXPECT_EQ(client.get(server.https_url("/page")), "tunnelled") << client.errortext;
    expect_all_from(server, kProxiedFrom, 1);
}

struct ProxyRefusal {
    const char* name;
    Proxy::Options proxy; // none started for a kind of http with the user "refusing"
    const char* login;    // in the client's proxy address
    Scheme origin;
    bool trusted; // the client trusts the test CA
    CURLcode code;
    const char* says; // after "proxy <url>" in errortext
    long attempts;    // with retries(2)
};

void PrintTo(const ProxyRefusal& row, std::ostream* out)
{
    *out << row.name;
}

class ProxyFailure : public ::testing::TestWithParam<ProxyRefusal> {};

// Each way a proxy fails a request names it, never its password; a refusal
// of the proxy's own is not tried again, a proxy that cannot be reached is.
TEST_P(ProxyFailure, NamesTheProxy)
{
    const ProxyRefusal& row = GetParam();
    const bool refusing = std::string_view(row.proxy.user) == "refusing";
    if (!refusing) {
        TARSEK_REQUIRE_PROXY(row.proxy.kind);
    }
    std::optional<LoopbackSocket> closed;
    std::unique_ptr<Proxy> proxy;
    std::string url;
    if (refusing) {
        closed = loopback_socket(0, false);
        url = "http://127.0.0.1:" + std::to_string(closed->port);
    } else {
        proxy = std::make_unique<Proxy>(row.proxy);
        url = proxy->url(row.login);
    }
    TestServer server;
    server.route("/", Reply::ok("must not arrive"));
    Curl client;
    client.proxy(url).retries(2).retrydelay(1);
    if (row.trusted) {
        client.cafile(trusted().file());
    }
    EXPECT_EQ(client.get(row.origin == Scheme::https ? server.https_url("/") : server.http_url("/")), "");
    EXPECT_EQ(client.rescode, row.code) << client.errortext;
    const std::string shown = refusing ? url : proxy->url();
    EXPECT_NE(client.errortext.find("proxy " + shown + row.says), std::string::npos)
        << client.errortext << "\n(wanted: proxy " << shown << row.says << ")";
    EXPECT_EQ(client.errortext.find("s3cret"), std::string::npos);
    EXPECT_EQ(client.attempts, row.attempts);
    EXPECT_TRUE(server.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProxyFailure,
    ::testing::Values(ProxyRefusal{"refused", with(Proxy::Kind::http, "refusing"), "", Scheme::http, false,
                                   CURLE_COULDNT_CONNECT, ": Failed to connect", 3},
                      ProxyRefusal{"tunnel_needs_a_login", with(Proxy::Kind::http, "alice", "s3cret"), "",
                                   Scheme::https, true, CURLE_RECV_ERROR,
                                   " refused the tunnel with status 407 (it wants a login)", 1},
                      ProxyRefusal{"tunnel_wrong_login", with(Proxy::Kind::http, "alice", "s3cret"), "alice:wrong",
                                   Scheme::https, true, CURLE_RECV_ERROR, " refused the tunnel with status 401", 1},
                      ProxyRefusal{"tunnel_port_refused", with(Proxy::Kind::http, "", "", {443}), "", Scheme::https,
                                   true, CURLE_RECV_ERROR, " refused the tunnel with status 403", 1},
                      ProxyRefusal{"socks_wrong_login", with(Proxy::Kind::socks5, "alice", "s3cret"), "alice:wrong",
                                   Scheme::http, false, CURLE_PROXY, " refused the request: User was rejected", 1},
                      ProxyRefusal{"https_proxy_untrusted", with(Proxy::Kind::https), "", Scheme::http, false,
                                   CURLE_PEER_FAILED_VERIFICATION, " failed the certificate check", 1}),
    ::testing::PrintToStringParamName());

// Over plain http a proxy's 407 is its answer, as any status is.
TEST(ProxyFailure, APlain407IsTheAnswer)
{
    TARSEK_REQUIRE_PROXY(Proxy::Kind::http);
    const Proxy proxy(with(Proxy::Kind::http, "alice", "s3cret"));
    TestServer server;
    Curl client;
    client.proxy(proxy.url());
    client.get(server.http_url("/"));
    EXPECT_EQ(client.rescode, CURLE_OK) << client.errortext;
    EXPECT_EQ(client.httpstatus, 407);
    EXPECT_TRUE(server.requests().empty());
}

// A proxy address that cannot be used is refused before connecting, its
// password never shown.
TEST(ProxySetting, RefusesWhatItCannotUse)
{
    TestServer server;
    server.route("/", Reply::ok("must not arrive"));
    for (const std::string& bad : {std::string("ftp://user:s3cret@127.0.0.1:21"), std::string("127.0.0.1:3128"),
                                   std::string("socks4://127.0.0.1:1080"), std::string("http://"),
                                   std::string("http://127.0.0.1:1\0/", 20), std::string("http://u:s3cret@[nope")}) {
        Curl client;
        client.proxy(bad);
        EXPECT_EQ(client.get(server.http_url("/")), "") << bad;
        EXPECT_EQ(client.rescode, CURLE_BAD_FUNCTION_ARGUMENT) << bad;
        EXPECT_NE(client.errortext.find("proxy address"), std::string::npos) << client.errortext;
        EXPECT_EQ(client.errortext.find("s3cret"), std::string::npos) << client.errortext;
        EXPECT_EQ(client.attempts, 0) << bad;
        // A good address replaces the refused one.
        client.proxy("");
        EXPECT_EQ(client.get(server.http_url("/")), "must not arrive") << bad;
    }
    Curl client;
    client.noproxy(std::string("a\0b", 3));
    EXPECT_EQ(client.get(server.http_url("/")), "");
    EXPECT_EQ(client.errortext, "no-proxy list holds a NUL byte");
    EXPECT_EQ(server.connections(), 6U);
}

// Sets environment variables for one test and puts them back after it.
// Only while no other thread of the test's own runs: nothing reads the
// environment at the same time.
class Environment {
public:
    Environment(std::initializer_list<std::pair<const char*, std::string>> values)
    {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
            ::setenv(name, value.c_str(), 1);
        }
    }
    ~Environment()
    {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name, value->c_str(), 1);
            } else {
                ::unsetenv(name);
            }
        }
    }
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;
    Environment(Environment&&) = delete;
    Environment& operator=(Environment&&) = delete;

private:
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// Initially the environment's proxy is used, as libcurl reads it (but
// HTTP_PROXY, which a CGI request can set); proxy() and noproxy() replace
// it, NO_PROXY included, and clearproxy() returns to it.
TEST(ProxyEnvironment, IsReadUntilReplaced)
{
    TARSEK_REQUIRE_PROXY(Proxy::Kind::http);
    const Proxy proxy(with(Proxy::Kind::http));
    const LoopbackSocket closed = loopback_socket(0, false);
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(closed.port);
    const Environment environment{
        {"https_proxy", nowhere}, {"HTTP_PROXY", nowhere}, {"NO_PROXY", "localhost"}, {"no_proxy", "localhost"}};
    // The server's threads start after the environment is set.
    TestServer server;
    server.route("/", Reply::ok("arrived"));
    const std::string by_address = server.https_url("/");
    const std::string by_name = "https://localhost:" + std::to_string(server.https_port()) + "/";
    Curl client;
    client.sslvalidate(false);
    EXPECT_EQ(client.get(by_address), "");
    EXPECT_EQ(client.rescode, CURLE_COULDNT_CONNECT) << "https_proxy is read";
    EXPECT_EQ(client.get(by_name), "arrived") << "NO_PROXY is read: " << client.errortext;
    EXPECT_EQ(client.get(server.http_url("/")), "arrived") << "HTTP_PROXY is not read: " << client.errortext;
    EXPECT_EQ(client.proxy("").get(by_address), "arrived") << "the environment is ignored: " << client.errortext;
    EXPECT_EQ(client.clearproxy().noproxy("").get(by_name), "");
    EXPECT_EQ(client.rescode, CURLE_COULDNT_CONNECT) << "NO_PROXY is replaced";
    EXPECT_EQ(client.clearproxy().get(by_name), "arrived") << "back to the environment: " << client.errortext;
    const std::string http_by_name = "http://localhost:" + std::to_string(server.http_port()) + "/";
    EXPECT_EQ(client.proxy(proxy.url()).get(http_by_name), "arrived") << client.errortext;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 5U);
    EXPECT_EQ(requests.back().peer, kProxiedFrom) << "NO_PROXY is the environment's proxy's alone";
}

struct Bypass {
    const char* name;
    const char* hosts; // noproxy()
    bool direct;       // a request to 127.0.0.1 goes past the proxy
};

void PrintTo(const Bypass& row, std::ostream* out)
{
    *out << row.name;
}

class NoProxy : public ::testing::TestWithParam<Bypass> {};

// Addresses, ranges, "*", blanks and ports, as libcurl matches them; the
// names' rows run where names can be given (the sandbox).
TEST_P(NoProxy, MatchesAddressesAsLibcurlDoes)
{
    TARSEK_REQUIRE_PROXY(Proxy::Kind::http);
    const Bypass& row = GetParam();
    const Proxy proxy(with(Proxy::Kind::http));
    TestServer server;
    server.route("/", Reply::ok("arrived"));
    Curl client;
    client.proxy(proxy.url()).noproxy(row.hosts);
    EXPECT_EQ(client.get(server.http_url("/")), "arrived") << client.errortext;
    expect_all_from(server, row.direct ? "127.0.0.1" : kProxiedFrom, 1);
}

INSTANTIATE_TEST_SUITE_P(Table, NoProxy,
                         ::testing::Values(Bypass{"address", "127.0.0.1", true}, Bypass{"range", "127.0.0.0/8", true},
                                           Bypass{"other_range", "10.0.0.0/8", false}, Bypass{"star", "*", true},
                                           Bypass{"in_a_list", "example.test , 127.0.0.1", true},
                                           Bypass{"with_a_port", "127.0.0.1:80", false},
                                           Bypass{"a_name_is_not_resolved", "localhost", false},
                                           Bypass{"empty", "", false}),
                         ::testing::PrintToStringParamName());

// Each redirect hop is routed afresh: a hop to a host that goes direct
// leaves the proxy behind. In a batch, each client's own proxy setting holds.
TEST(ProxyRoutes, EachHopAndEachClientOfABatch)
{
    TARSEK_REQUIRE_PROXY(Proxy::Kind::http);
    const Proxy proxy(with(Proxy::Kind::http));
    TestServer first;
    TestServer second;
    second.route("/end", Reply::ok("direct"));
    first.route("/away", Reply::redirect(second.http_url("/end"), ""));
    Curl client;
    client.proxy(proxy.url()).noproxy("127.0.0.1").followredirects(1);
    const std::string start = "http://localhost:" + std::to_string(first.http_port()) + "/away";
    EXPECT_EQ(client.get(start), "direct") << client.errortext;
    expect_all_from(first, kProxiedFrom, 1);
    expect_all_from(second, "127.0.0.1", 1);

    first.clear_records();
    first.route("/page", Reply::ok("each"));
    Curl proxied;
    Curl direct;
    proxied.proxy(proxy.url());
    direct.proxy("");
    Batch batch;
    batch.get(proxied, first.http_url("/page")).get(direct, first.http_url("/page")).run();
    EXPECT_EQ(proxied.body, "each") << proxied.errortext;
    EXPECT_EQ(direct.body, "each") << direct.errortext;
    auto seen = first.requests();
    ASSERT_EQ(seen.size(), 2U);
    std::sort(seen.begin(), seen.end(), [](const Request& a, const Request& b) { return a.peer < b.peer; });
    EXPECT_EQ(seen[0].peer, "127.0.0.1");
    EXPECT_EQ(seen[1].peer, kProxiedFrom);
}

} // namespace
} // namespace tarsek::testbed
