// Name lookup and certificate checks against the system's own CA store,
// which inside the sandbox also trusts the test CA.
#include "sandboxed.hpp"
#include "table_rows.hpp"
#include "tarsek/curl.hpp"
#include "test_ca.hpp"
#include "test_server.hpp"

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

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

// The checks against the system store (which trusts the test CA here): a
// certificate passes only for its own name and within its validity, unless
// the checks are off.
struct TrustCase {
    const char* name;
    Validity validity;
    const char* host; // the name in the address
    bool checks;
    CURLcode code;
};

void PrintTo(const TrustCase& c, std::ostream* out)
{
    *out << c.name;
}

const std::vector<TrustCase>& trust_cases()
{
    static const std::vector<TrustCase> cases = {
        {"right_name", Validity::current, driver_host, true, CURLE_OK},
        {"other_name", Validity::current, other_host, true, CURLE_PEER_FAILED_VERIFICATION},
        {"other_name_checks_off", Validity::current, other_host, false, CURLE_OK},
        {"expired", Validity::expired, driver_host, true, CURLE_PEER_FAILED_VERIFICATION},
        {"not_yet_valid", Validity::not_yet_valid, driver_host, true, CURLE_PEER_FAILED_VERIFICATION},
    };
    return cases;
}

class Trust : public ::testing::TestWithParam<TrustCase> {};

TEST_P(Trust, CertificateChecks)
{
    TARSEK_REQUIRE_SANDBOX();
    const TrustCase& c = GetParam();
    auto server = serve(test_ca().issue({driver_host}, {"127.0.0.1"}, c.validity));
    Curl client;
    client.sslvalidate(c.checks);
    const std::string body = client.get(url_for(c.host, *server));
    EXPECT_EQ(client.rescode, c.code);
    EXPECT_EQ(body, c.code == CURLE_OK ? "trusted body" : "");
    EXPECT_EQ(server->requests().size(), c.code == CURLE_OK ? 1U : 0U) << "a request went out unverified";
}

INSTANTIATE_TEST_SUITE_P(Table, Trust, ::testing::ValuesIn(trust_cases()), RowName());

} // namespace
} // namespace tarsek::testbed
