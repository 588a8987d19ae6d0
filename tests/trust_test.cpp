// Private trust with the checks on: cafile() and capath() make the test CA
// trusted without a namespace, and never turn the checks off.
#include "ca_files.hpp"
#include "client_test.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace tarsek::testbed {
namespace {

// The server's certificate names localhost and 127.0.0.1; the other
// server's, signed by the same CA, names neither.
struct TrustCase {
    const char* name;
    Curl& (*trust)(Curl&, const CaFiles&);
    bool right_name;
    CURLcode code;
};

// Rows print as their names in test output.
void PrintTo(const TrustCase& c, std::ostream* out)
{
    *out << c.name;
}

class Trust : public ::testing::TestWithParam<TrustCase> {
protected:
    Trust()
    {
        server.route("/", Reply::ok("trusted body"));
        other_name.route("/", Reply::ok("must not arrive"));
    }

    TestServer server;
    CaFiles files{test_ca()};
    TestServer other_name{other_name_options()};
};

TEST_P(Trust, VerifiesAgainstTheGivenCasWithTheChecksOn)
{
    const TrustCase& c = GetParam();
    Curl client;
    c.trust(client, files);
    const std::string url =
        c.right_name ? "https://localhost:" + std::to_string(server.https_port()) + "/" : other_name.https_url("/");
    EXPECT_EQ(client.get(url), c.code == CURLE_OK ? "trusted body" : "");
    EXPECT_EQ(client.rescode, c.code) << client.errortext;
    if (c.code != CURLE_OK) {
        EXPECT_TRUE(server.requests().empty());
        EXPECT_TRUE(other_name.requests().empty());
        EXPECT_EQ(client.httpstatus, 0);
        EXPECT_NE(client.errortext, "");
    }
}

const std::vector<TrustCase>& trust_cases()
{
    static const std::vector<TrustCase> cases = {
        {"file_right_name", [](Curl& c, const CaFiles& f) -> Curl& { return c.cafile(f.file()); }, true, CURLE_OK},
        {"file_wrong_name", [](Curl& c, const CaFiles& f) -> Curl& { return c.cafile(f.file()); }, false,
         CURLE_PEER_FAILED_VERIFICATION},
        {"file_missing", [](Curl& c, const CaFiles& f) -> Curl& { return c.cafile(f.missing()); }, true,
         CURLE_SSL_CACERT_BADFILE},
        {"file_emptied_back_to_the_system_store",
         [](Curl& c, const CaFiles& f) -> Curl& { return c.cafile(f.file()).cafile(""); }, true,
         CURLE_PEER_FAILED_VERIFICATION},
        {"path_right_name", [](Curl& c, const CaFiles& f) -> Curl& { return c.capath(f.hashed()); }, true, CURLE_OK},
        {"path_wrong_name", [](Curl& c, const CaFiles& f) -> Curl& { return c.capath(f.hashed()); }, false,
         CURLE_PEER_FAILED_VERIFICATION},
        // A directory without the CA: the system store is not loaded beside it.
        {"path_without_the_ca", [](Curl& c, const CaFiles& f) -> Curl& { return c.capath(f.hashed() + "/.."); }, true,
         CURLE_PEER_FAILED_VERIFICATION},
        {"path_missing", [](Curl& c, const CaFiles& f) -> Curl& { return c.capath(f.missing()); }, true,
         CURLE_SSL_CACERT_BADFILE},
        {"path_that_is_a_file", [](Curl& c, const CaFiles& f) -> Curl& { return c.capath(f.file()); }, true,
         CURLE_SSL_CACERT_BADFILE},
        // With the checks off there is nothing to read it for.
        {"path_missing_with_checks_off",
         [](Curl& c, const CaFiles& f) -> Curl& { return c.sslvalidate(false).capath(f.missing()); }, true, CURLE_OK},
        {"path_emptied_back_to_the_system_store",
         [](Curl& c, const CaFiles& f) -> Curl& { return c.capath(f.hashed()).capath(""); }, true,
         CURLE_PEER_FAILED_VERIFICATION},
        {"file_and_path_both_used",
         [](Curl& c, const CaFiles& f) -> Curl& { return c.cafile(f.missing() + ".pem").capath(f.hashed()); }, true,
         CURLE_SSL_CACERT_BADFILE},
        {"path_beside_a_file_with_the_ca",
         [](Curl& c, const CaFiles& f) -> Curl& { return c.cafile(f.file()).capath(f.hashed()); }, true, CURLE_OK},
    };
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, Trust, ::testing::ValuesIn(trust_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A path holding NUL would be cut short by libcurl; it fails closed until
// a valid path replaces it.
struct NulCase {
    const char* name;
    Curl& (*set)(Curl&, const std::string&);
    const std::string& (CaFiles::*good)() const;
};

// Rows print as their names in test output.
void PrintTo(const NulCase& c, std::ostream* out)
{
    *out << c.name;
}

class NulInPath : public ::testing::TestWithParam<NulCase> {
protected:
    NulInPath() { server.route("/", Reply::ok("trusted body")); }

    TestServer server;
    CaFiles files{test_ca()};
};

TEST_P(NulInPath, FailsClosedUntilReplaced)
{
    const NulCase& c = GetParam();
    Curl client;
    const std::string good = (files.*c.good)();
    c.set(client, good + std::string("\0/elsewhere", 11));
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(client.get(server.https_url("/")), "");
        EXPECT_EQ(client.rescode, CURLE_BAD_FUNCTION_ARGUMENT);
        EXPECT_NE(client.errortext.find("NUL"), std::string::npos) << client.errortext;
    }
    EXPECT_EQ(server.connections(), 0U);

    c.set(client, good);
    EXPECT_EQ(client.get(server.https_url("/")), "trusted body");
    EXPECT_EQ(client.rescode, CURLE_OK) << client.errortext;
}

const std::vector<NulCase>& nul_cases()
{
    static const std::vector<NulCase> cases = {
        {"file", [](Curl& c, const std::string& p) -> Curl& { return c.cafile(p); }, &CaFiles::file},
        {"path", [](Curl& c, const std::string& p) -> Curl& { return c.capath(p); }, &CaFiles::hashed},
    };
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, NulInPath, ::testing::ValuesIn(nul_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tarsek::testbed
