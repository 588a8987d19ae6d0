// Name lookup and certificate checks against the system's own CA store,
// which inside the sandbox also trusts the test CA.
#include "sandboxed.hpp"
#include "tarsek/curl.hpp"
#include "test_ca.hpp"
#include "test_server.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace tarsek::testbed {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<TestServer> serve(Credentials credentials)
{
    TestServer::Options options;
    options.credentials = std::move(credentials);
    auto server = std::make_unique<TestServer>(options);
    server->route("/", Reply::ok("trusted body"));
    return server;
}

std::string url_for(const char* host, const TestServer& server)
{
    return "https://" + std::string(host) + ":" + std::to_string(server.https_port()) + "/";
}

TEST(Names, ANameThatDoesNotResolveFailsWithoutABody)
{
    TARSEK_REQUIRE_SANDBOX();
    for (const char* url : {"https://no-such-host.invalid/", "http://nothing.invalid:8080/page"}) {
        Curl client;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(client.get(url), "") << url;
        EXPECT_EQ(client.rescode, CURLE_COULDNT_RESOLVE_HOST) << url;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << url;
    }
}

TEST(Trust, CertificateForTheRightNamePassesTheChecks)
{
    TARSEK_REQUIRE_SANDBOX();
    auto server = serve(test_ca().issue({driver_host}));
    Curl client;
    EXPECT_EQ(client.get(url_for(driver_host, *server)), "trusted body");
    EXPECT_EQ(client.rescode, CURLE_OK);
}

TEST(Trust, CertificateForAnotherNameFailsTheHostCheckUnlessChecksAreOff)
{
    TARSEK_REQUIRE_SANDBOX();
    auto server = serve(test_ca().issue({driver_host}));
    Curl client;
    EXPECT_EQ(client.get(url_for(other_host, *server)), "");
    EXPECT_EQ(client.rescode, CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_TRUE(server->requests().empty());

    client.sslvalidate(false);
    EXPECT_EQ(client.get(url_for(other_host, *server)), "trusted body");
    EXPECT_EQ(client.rescode, CURLE_OK);
}

TEST(Trust, CertificatesOutsideTheirValidityAreRejected)
{
    TARSEK_REQUIRE_SANDBOX();
    for (const Validity validity : {Validity::expired, Validity::not_yet_valid}) {
        auto server = serve(test_ca().issue({driver_host}, {"127.0.0.1"}, validity));
        Curl client;
        EXPECT_EQ(client.get(url_for(driver_host, *server)), "");
        EXPECT_EQ(client.rescode, CURLE_PEER_FAILED_VERIFICATION);
        EXPECT_TRUE(server->requests().empty());
    }
}

} // namespace
} // namespace tarsek::testbed
