// Private trust with the checks on: cafile() and capath() make the test CA
// trusted without a namespace, and never turn the checks off.
#include "ca_files.hpp"
#include "client_test.hpp"
#include "helpers.hpp"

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

TEST_P(Trust, VerifiesAgainstTheGivenCas)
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
        {"file_emptied_to_system_store",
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
        {"path_emptied_to_system_store",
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

INSTANTIATE_TEST_SUITE_P(Table, Trust, ::testing::ValuesIn(trust_cases()), RowName());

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

INSTANTIATE_TEST_SUITE_P(Table, NulInPath, ::testing::ValuesIn(nul_cases()), RowName());

// Servers under two unrelated CAs, each of them able to answer over a
// connection of its own, and a CA file that names the first until the test
// rewrites it to name the second.
struct RewrittenCa {
    RewrittenCa()
    {
        for (TestServer* server : {&first_a, &first_b, &second_a}) {
            server->route("/", Reply::ok("trusted"));
        }
        write_file(path, first_ca.cert_pem());
    }

    static TestServer::Options signed_by(const TestCa& ca)
    {
        TestServer::Options options;
        options.credentials = ca.issue({"localhost"}, {"127.0.0.1"});
        options.keep_alive = true;
        return options;
    }

    TestCa first_ca{"first rewritten-file CA"};
    TestCa second_ca{"second rewritten-file CA"};
    TestServer first_a{signed_by(first_ca)};
    TestServer first_b{signed_by(first_ca)};
    TestServer second_a{signed_by(second_ca)};
    TempDir dir;
    std::string path = dir.path() + "/ca.pem";
};

// A CA file rewritten with an unrelated CA is what the next new connection
// trusts, for a kept client (whose cached store libcurl would otherwise
// keep for a day) and in a batch's pool, as for a fresh client.
TEST(RewrittenCaFile, TheNextNewConnectionTrustsWhatItNowHolds)
{
    for (const bool in_batch : {false, true}) {
        SCOPED_TRACE(in_batch ? "in a batch" : "keepalive(true)");
        RewrittenCa f;
        Curl client;
        client.keepalive(true).cafile(f.path);
        Batch batch;
        const auto get = [&](const TestServer& server) {
            if (!in_batch) {
                return client.get(server.https_url("/"));
            }
            batch.get(client, server.https_url("/"));
            batch.run();
            return client.body;
        };
        EXPECT_EQ(get(f.first_a), "trusted") << client.errortext;
        write_file(f.path, f.second_ca.cert_pem());
        EXPECT_EQ(get(f.first_b), "") << "a new connection trusted the CA the file no longer holds";
        EXPECT_EQ(client.rescode, CURLE_PEER_FAILED_VERIFICATION) << client.errortext;
        EXPECT_EQ(get(f.second_a), "trusted") << client.errortext;
    }
}

} // namespace
} // namespace tarsek::testbed
