// keepalive(): one handle kept from request to request, so later requests
// to the same origin and TLS settings reuse the connection, while every
// setting still reaches the wire afresh at each request. Judged by the
// connections the server accepted and the connection each request came on.
#include "ca_files.hpp"
#include "client_test.hpp"
#include "helpers.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace tarsek::testbed {
namespace {

std::unique_ptr<TestServer> keep_alive_server(std::uint16_t http_port = 0, std::uint16_t https_port = 0)
{
    TestServer::Options options;
    options.keep_alive = true;
    options.http_port = http_port;
    options.https_port = https_port;
    return std::make_unique<TestServer>(options);
}

Curl kept_client(Scheme scheme)
{
    Curl client = client_for(scheme);
    client.keepalive(true);
    return client;
}

// The connection ids the server recorded, in request order.
std::vector<std::size_t> connection_ids(const TestServer& server)
{
    std::vector<std::size_t> ids;
    for (const Request& request : server.requests()) {
        ids.push_back(request.connection);
    }
    return ids;
}

class KeptConnection : public ::testing::TestWithParam<Scheme> {
protected:
    std::string url(std::string_view path) const { return server->url(GetParam(), path); }
    std::unique_ptr<TestServer> server = keep_alive_server();
};

// Each get has an answer of its own (numbered by arrival), all on the
// first connection.
TEST_P(KeptConnection, TwentyGetsShareOneConnection)
{
    server->route("/n", Reply::numbered("answer "));
    Curl client = kept_client(GetParam());
    for (int get = 1; get <= 20; ++get) {
        EXPECT_EQ(client.get(url("/n")), "answer " + std::to_string(get));
        EXPECT_EQ(client.rescode, CURLE_OK) << "get " << get << ": " << client.errortext;
    }
    EXPECT_EQ(server->connections(), 1U);
    const std::vector<std::size_t> ids = connection_ids(*server);
    ASSERT_EQ(ids.size(), 20U);
    EXPECT_EQ(std::set<std::size_t>(ids.begin(), ids.end()).size(), 1U) << "requests came on several connections";
}

// keepalive(false) drops the kept handle: the next get connects anew, and
// so does every get after it; turned on again, a new handle starts over.
TEST_P(KeptConnection, TurnedOffTheNextGetConnectsAnew)
{
    server->route("/", Reply::ok("body"));
    Curl client = kept_client(GetParam());
    const auto get_expecting = [&](std::size_t connections) {
        EXPECT_EQ(client.get(url("/")), "body");
        EXPECT_EQ(client.rescode, CURLE_OK) << client.errortext;
        EXPECT_EQ(server->connections(), connections);
    };
    get_expecting(1);
    get_expecting(1);
    client.keepalive(false);
    get_expecting(2);
    get_expecting(3);
    client.keepalive(true);
    get_expecting(4); // the first connection went with the dropped handle
    get_expecting(4);
    const std::vector<std::size_t> ids = connection_ids(*server);
    ASSERT_EQ(ids.size(), 6U);
    EXPECT_EQ(ids[0], ids[1]);
    EXPECT_EQ(ids[4], ids[5]);
    EXPECT_EQ(std::set<std::size_t>(ids.begin(), ids.end()).size(), 4U);
}

// The kept handle goes with the object: the moved-to one reuses the
// connection, and the source starts over with a fresh one per request.
TEST_P(KeptConnection, AMovedObjectKeepsTheConnection)
{
    server->route("/", Reply::ok("body"));
    Curl first = kept_client(GetParam());
    EXPECT_EQ(first.get(url("/")), "body");
    Curl second(std::move(first));
    EXPECT_EQ(second.get(url("/")), "body");
    Curl third;
    third = std::move(second);
    EXPECT_EQ(third.get(url("/")), "body");
    EXPECT_EQ(third.rescode, CURLE_OK) << third.errortext;
    EXPECT_EQ(server->connections(), 1U);

    // The source is back at the initial settings: checks on (off again
    // for the test server) and no kept handle.
    first.sslvalidate(false);
    EXPECT_EQ(first.get(url("/")), "body");
    EXPECT_EQ(first.get(url("/")), "body");
    EXPECT_EQ(server->connections(), 3U);
}

// Same-origin hops of one request run on one handle, kept or not, so a
// chain of two redirects and its target make one connection.
TEST_P(KeptConnection, RedirectHopsReuseTheConnection)
{
    server->route("/a", Reply::redirect("/b", "to b"));
    server->route("/b", Reply::redirect("/c", "to c"));
    server->route("/c", Reply::ok("the target"));
    for (const bool kept : {true, false}) {
        server->clear_records();
        Curl client = client_for(GetParam());
        client.keepalive(kept).followredirects(5);
        EXPECT_EQ(client.get(url("/a")), "the target") << kept;
        EXPECT_EQ(client.rescode, CURLE_OK) << kept << ": " << client.errortext;
        EXPECT_EQ(server->requests().size(), 3U) << kept;
        // The hops of one request share its handle, kept or not.
        EXPECT_EQ(server->connections(), 1U) << kept;
    }
}

INSTANTIATE_TEST_SUITE_P(BothSchemes, KeptConnection, ::testing::Values(Scheme::http, Scheme::https),
                         ::testing::PrintToStringParamName());

// A setting changed between two requests on one connection goes out with
// the second, and one dropped is gone from it: the kept handle is reset
// and set afresh, so nothing of the first request's settings carries
// over.
struct ChangeCase {
    const char* name;
    void (*first)(Curl&, const std::string& url);
    void (*second)(Curl&, const std::string& url);
    void (*check)(const Request& one, const Request& two);
};

void PrintTo(const ChangeCase& c, std::ostream* out)
{
    *out << c.name;
}

using Values = std::vector<std::string>;

const std::vector<ChangeCase>& change_cases()
{
    static const std::vector<ChangeCase> cases = {
        {"header_added", [](Curl& c, const std::string& u) { c.get(u); },
         [](Curl& c, const std::string& u) { c.header("X-Added", "yes").get(u); },
         [](const Request& one, const Request& two) {
             EXPECT_EQ(one.header_values("X-Added"), Values{});
             EXPECT_EQ(two.header_values("X-Added"), Values{"yes"});
         }},
        {"header_cleared", [](Curl& c, const std::string& u) { c.header("X-Gone", "soon").get(u); },
         [](Curl& c, const std::string& u) { c.clearheader().get(u); },
         [](const Request& one, const Request& two) {
             EXPECT_EQ(one.header_values("X-Gone"), Values{"soon"});
             EXPECT_EQ(two.header_values("X-Gone"), Values{}) << two.raw;
         }},
        {"agent_changed", [](Curl& c, const std::string& u) { c.useragent("first/1").get(u); },
         [](Curl& c, const std::string& u) { c.useragent("second/2").get(u); },
         [](const Request& one, const Request& two) {
             EXPECT_EQ(one.header_values("User-Agent"), Values{"first/1"});
             EXPECT_EQ(two.header_values("User-Agent"), Values{"second/2"});
         }},
        {"agent_cleared", [](Curl& c, const std::string& u) { c.useragent("first/1").get(u); },
         [](Curl& c, const std::string& u) { c.clearuseragent().get(u); },
         [](const Request& /*one*/, const Request& two) {
             EXPECT_EQ(two.header_values("User-Agent"), Values{}) << two.raw;
         }},
        {"compression_dropped", [](Curl& c, const std::string& u) { c.compressed(true).get(u); },
         [](Curl& c, const std::string& u) { c.compressed(false).get(u); },
         [](const Request& one, const Request& two) {
             EXPECT_EQ(one.header_values("Accept-Encoding").size(), 1U) << one.raw;
             EXPECT_EQ(two.header_values("Accept-Encoding"), Values{}) << two.raw;
         }},
        {"get_after_post", [](Curl& c, const std::string& u) { c.post(u, "posted body", "text/plain"); },
         [](Curl& c, const std::string& u) { c.get(u); },
         [](const Request& one, const Request& two) {
             EXPECT_EQ(one.method, "POST");
             EXPECT_EQ(one.body, "posted body");
             EXPECT_EQ(two.method, "GET") << two.raw;
             EXPECT_EQ(two.header_values("Content-Length"), Values{}) << two.raw;
             EXPECT_EQ(two.header_values("Content-Type"), Values{}) << two.raw;
             EXPECT_EQ(two.body, "");
         }},
        {"get_after_delete", [](Curl& c, const std::string& u) { c.request("DELETE", u); },
         [](Curl& c, const std::string& u) { c.get(u); },
         [](const Request& one, const Request& two) {
             EXPECT_EQ(one.method, "DELETE");
             EXPECT_EQ(two.method, "GET") << two.raw;
         }},
    };
    return cases;
}

class KeptConnectionChange : public ::testing::TestWithParam<std::tuple<ChangeCase, Scheme>> {};

TEST_P(KeptConnectionChange, ReachesTheWireAtTheNextRequest)
{
    const auto& [c, scheme] = GetParam();
    const auto server = keep_alive_server();
    server->route("/", Reply::ok("body"));
    const std::string url = server->url(scheme, "/");
    Curl client = kept_client(scheme);
    c.first(client, url);
    EXPECT_EQ(client.rescode, CURLE_OK) << client.errortext;
    c.second(client, url);
    EXPECT_EQ(client.rescode, CURLE_OK) << client.errortext;
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0].connection, requests[1].connection) << "the second request did not reuse the connection";
    c.check(requests[0], requests[1]);
}

INSTANTIATE_TEST_SUITE_P(Table, KeptConnectionChange, over_both_schemes(change_cases()), RowAndSchemeName());

// A TLS setting changed between requests makes a new connection, verified
// under the new settings: a connection made with the checks off, or
// verified against another CA, is never handed to a request that would
// not have accepted it.
struct TrustStep {
    void (*apply)(Curl&, const CaFiles& ours, const CaFiles& other);
    CURLcode code;
};

struct TrustChangeCase {
    const char* name;
    std::vector<TrustStep> steps;
};

void PrintTo(const TrustChangeCase& c, std::ostream* out)
{
    *out << c.name;
}

const std::vector<TrustChangeCase>& trust_change_cases()
{
    static const std::vector<TrustChangeCase> cases = {
        {"checks_turned_on",
         {
             {[](Curl& c, const CaFiles&, const CaFiles&) { c.sslvalidate(false); }, CURLE_OK},
             {[](Curl& c, const CaFiles&, const CaFiles&) { c.sslvalidate(true); }, CURLE_PEER_FAILED_VERIFICATION},
             {[](Curl& c, const CaFiles& ours, const CaFiles&) { c.cafile(ours.file()); }, CURLE_OK},
         }},
        {"cafile_changed",
         {
             {[](Curl& c, const CaFiles& ours, const CaFiles&) { c.sslvalidate(true).cafile(ours.file()); }, CURLE_OK},
             {[](Curl& c, const CaFiles&, const CaFiles& other) { c.cafile(other.file()); },
              CURLE_PEER_FAILED_VERIFICATION},
             {[](Curl& c, const CaFiles& ours, const CaFiles&) { c.cafile("").capath(ours.hashed()); }, CURLE_OK},
         }},
        {"capath_changed",
         {
             {[](Curl& c, const CaFiles& ours, const CaFiles&) { c.sslvalidate(true).capath(ours.hashed()); },
              CURLE_OK},
             {[](Curl& c, const CaFiles&, const CaFiles& other) { c.capath(other.hashed()); },
              CURLE_PEER_FAILED_VERIFICATION},
             {[](Curl& c, const CaFiles& ours, const CaFiles&) { c.capath("").cafile(ours.file()); }, CURLE_OK},
         }},
    };
    return cases;
}

class KeptConnectionTrust : public ::testing::TestWithParam<TrustChangeCase> {};

// Every step's settings differ from those of every step before it, so
// each success comes on a connection of its own, and each failure sends
// no request at all.
TEST_P(KeptConnectionTrust, AChangedTlsSettingMakesANewVerifiedConnection)
{
    const TrustChangeCase& c = GetParam();
    const CaFiles ours(test_ca());
    const CaFiles other(TestCa("another test CA"));
    const auto server = keep_alive_server();
    server->route("/", Reply::numbered("answer "));
    Curl client;
    client.keepalive(true);
    std::size_t answered = 0;
    for (std::size_t step = 0; step < c.steps.size(); ++step) {
        c.steps[step].apply(client, ours, other);
        const std::string got = client.get(server->https_url("/"));
        EXPECT_EQ(client.rescode, c.steps[step].code) << "step " << step + 1 << ": " << client.errortext;
        if (c.steps[step].code == CURLE_OK) {
            ++answered;
            EXPECT_EQ(got, "answer " + std::to_string(answered)) << "step " << step + 1;
        } else {
            EXPECT_EQ(got, "") << "step " << step + 1;
        }
        EXPECT_EQ(server->requests().size(), answered) << "step " << step + 1 << " sent a request";
    }
    const std::vector<std::size_t> ids = connection_ids(*server);
    EXPECT_EQ(std::set<std::size_t>(ids.begin(), ids.end()).size(), ids.size()) << "a connection was reused";
}

INSTANTIATE_TEST_SUITE_P(Table, KeptConnectionTrust, ::testing::ValuesIn(trust_change_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The server ends the kept connection between two gets, saying so
// (Connection: close) or not at all (it goes away and comes back on the
// same port): the next get connects anew and succeeds.
struct CloseCase {
    const char* name;
    bool silent;
};

void PrintTo(const CloseCase& c, std::ostream* out)
{
    *out << c.name;
}

const std::vector<CloseCase>& close_cases()
{
    static const std::vector<CloseCase> cases = {
        {"connection_close", false},
        {"server_gone", true},
    };
    return cases;
}

class KeptConnectionClosed : public ::testing::TestWithParam<std::tuple<CloseCase, Scheme>> {};

TEST_P(KeptConnectionClosed, TheNextGetConnectsAnew)
{
    const auto& [c, scheme] = GetParam();
    auto server = keep_alive_server();
    server->route("/first", c.silent ? Reply::ok("first") : Reply::ok("first").with_close());
    Curl client = kept_client(scheme);
    EXPECT_EQ(client.get(server->url(scheme, "/first")), "first");
    EXPECT_EQ(client.rescode, CURLE_OK) << client.errortext;
    std::size_t first_connection = server->requests().at(0).connection;
    if (c.silent) {
        const std::uint16_t http = server->http_port();
        const std::uint16_t https = server->https_port();
        server.reset(); // closes the idle connection
        server = keep_alive_server(http, https);
        first_connection = 0;
    }
    server->route("/second", Reply::ok("second"));
    EXPECT_EQ(client.get(server->url(scheme, "/second")), "second");
    EXPECT_EQ(client.rescode, CURLE_OK) << client.errortext;
    const auto requests = server->requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().target, "/second");
    EXPECT_NE(requests.back().connection, first_connection);
    EXPECT_EQ(server->connections(), c.silent ? 1U : 2U);
}

INSTANTIATE_TEST_SUITE_P(Table, KeptConnectionClosed, over_both_schemes(close_cases()), RowAndSchemeName());

} // namespace
} // namespace tarsek::testbed
