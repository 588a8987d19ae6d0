// Client certificates over the wire: a server that asks for one and records
// the subject it saw, for each form the client takes (PEM files, one PEM
// file, PKCS#12, memory), each way it can be wrong, redirects across
// origins, and kept connections under changing identities.
#include "client_test.hpp"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace tarsek::testbed {
namespace {

// Sets a certificate on a client, fetches from a TLS server and judges the outcome from both ends:
// the client's result code and the subject and connection id the server recorded. Two tables drive
// the single-fetch cases, each row carrying a function that configures the client just before its
// get. The tests that follow fetch several times, so there the order and number of recorded
// requests matter. All draw their keys and paths from one shared fixture, built at first use and
// only read afterwards.
constexpr const char* kPassword = "pa55 word";

// With require left false the server still serves a client that sends no certificate and records
// an empty subject, which is what the redirect and reuse tests compare against. Passing true turns
// the lack of one into a failure.
TestServer::Options asking(bool keep_alive = false, bool require = false)
{
    TestServer::Options options;
    options.client_ca_pem = test_ca().cert_pem();
    options.require_client_cert = require;
    options.keep_alive = keep_alive;
    return options;
}

// Two identities signed by the test CA, one by another CA, and each on
// disk in the forms clientcert() reads.
class Identities {
public:
    // The credentials and the directory are initialised before this body runs, so their PEM text
    // and path are ready to write. The stranger gets no files and can only be presented from
    // memory.
    Identities()
    {
        write_file(cert("alice"), alice.cert_pem);
        write_file(key("alice"), alice.key_pem);
        // Certificate first, key after it in the same file; the one_pem_file row names this file
        // and leaves the key path empty.
        write_file(path("alice-both.pem"), alice.cert_pem + alice.key_pem);
        write_file(path("alice-locked.key"), encrypted_key_pem(alice.key_pem, kPassword));
        write_file(path("alice.p12"), pkcs12_of(alice, kPassword));
        write_file(cert("bob"), bob.cert_pem);
        write_file(key("bob"), bob.key_pem);
    }
    // Joins without checking that the file exists, so path("nobody.crt") names a missing file and
    // path("") gives the directory itself with a trailing slash. Rows of the mistake table rely on
    // both.
    [[nodiscard]] std::string path(const std::string& name) const { return dir.path() + "/" + name; }
    [[nodiscard]] std::string cert(const std::string& who) const { return path(who + ".crt"); }
    [[nodiscard]] std::string key(const std::string& who) const { return path(who + ".key"); }

    const Credentials alice = test_ca().issue_client("alice");
    const Credentials bob = test_ca().issue_client("bob");
    // The CA is a temporary that is gone once this member is initialised; only the credentials it
    // issued are kept.
    const Credentials stranger = TestCa("another CA").issue_client("stranger");

private:
    // Private, as the tests need only the paths built from it. They are meant to be used while
    // this object lives.
    TempDir dir{"tarsek-client-cert"};
};

const Identities& identities()
{
    // A function-local static is built on the first call and lives until the program exits, so
    // every test in the process shares the same keys and files. A test that changed a file would
    // affect those after it.
    static const Identities made;
    return made;
}

// A plain function pointer is enough because the rows' lambdas capture nothing; whatever they need
// arrives through the two arguments.
struct Presented {
    const char* name;
    void (*present)(Curl&, const Identities&);
};

// PrintToStringParamName builds the test's name from this output, so a row's name must be unique
// within its table and hold only letters, digits and underscores.
void PrintTo(const Presented& row, std::ostream* out)
{
    *out << row.name;
}

class ClientCertForm : public ::testing::TestWithParam<Presented> {};

TEST_P(ClientCertForm, ReachesTheServerAsItsSubject)
{
    TestServer server(asking());
    server.route("/", Reply::ok("mutual"));
    Curl client;
    // Turns off the client's check of the server's certificate. The client's own certificate is a
    // separate matter and is still presented.
    client.sslvalidate(false);
    GetParam().present(client, identities());
    EXPECT_EQ(client.get(server.https_url("/")), "mutual") << client.errortext;
    EXPECT_EQ(client.rescode, CURLE_OK);
    const auto requests = server.requests();
    // Must be an ASSERT: with no request recorded, the index below would read past the end.
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].clientcert, "alice");
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClientCertForm,
    ::testing::Values(
        Presented{"pem_files", [](Curl& c, const Identities& i) { c.clientcert(i.cert("alice"), i.key("alice")); }},
        Presented{"one_pem_file", [](Curl& c, const Identities& i) { c.clientcert(i.path("alice-both.pem"), ""); }},
        Presented{
            "locked_key",
            [](Curl& c, const Identities& i) { c.clientcert(i.cert("alice"), i.path("alice-locked.key"), kPassword); }},
        Presented{"pkcs12", [](Curl& c, const Identities& i) { c.clientcert(i.path("alice.p12"), "", kPassword); }},
        Presented{"memory", [](Curl& c, const Identities& i) { c.clientcertdata(i.alice.cert_pem, i.alice.key_pem); }},
        Presented{"memory_one_pem",
                  [](Curl& c, const Identities& i) { c.clientcertdata(i.alice.cert_pem + i.alice.key_pem, ""); }},
        Presented{"memory_locked",
                  [](Curl& c, const Identities& i) {
                      // The key is encrypted when the row runs, not read from alice-locked.key, so
                      // this row depends on no file.
                      c.clientcertdata(i.alice.cert_pem, encrypted_key_pem(i.alice.key_pem, kPassword), kPassword);
                  }}),
    ::testing::PrintToStringParamName());

// A row pairs one mistake with the code and the piece of message it must produce. The match is by
// substring, so the temporary directory's path may stand before it.
struct Wrong {
    const char* name;
    void (*present)(Curl&, const Identities&);
    CURLcode code;
    const char* says; // in errortext
    bool connects;    // the mistake shows only once the handshake starts
};

void PrintTo(const Wrong& row, std::ostream* out)
{
    *out << row.name;
}

class ClientCertMistake : public ::testing::TestWithParam<Wrong> {};

TEST_P(ClientCertMistake, FailsNamingTheCertificate)
{
    const Wrong& row = GetParam();
    TestServer server(asking());
    server.route("/", Reply::ok("must not arrive"));
    Curl client;
    client.sslvalidate(false);
    row.present(client, identities());
    EXPECT_EQ(client.get(server.https_url("/")), "");
    EXPECT_EQ(client.rescode, row.code) << client.errortext;
    EXPECT_NE(client.errortext.find(row.says), std::string::npos) << client.errortext;
    // Checked for every row, though only some are given this password; the others pass a different
    // one or none.
    EXPECT_EQ(client.errortext.find(kPassword), std::string::npos) << "the password is never shown";
    EXPECT_TRUE(server.requests().empty());
    // A row with connects true skips this block, since such a mistake may come to light after a
    // connection was opened. For the rest, both the server's count and the client's own must stay
    // at zero.
    if (!row.connects) {
        EXPECT_EQ(server.connections(), 0U) << "checked before connecting";
        EXPECT_EQ(client.attempts, 0);
    }
}

// The first five rows have connects true, the last five false. The nul_in_password row passes the
// length 3 explicitly, because a string built from the literal alone would end at the NUL and hold
// just "a".
INSTANTIATE_TEST_SUITE_P(
    Table, ClientCertMistake,
    ::testing::Values(
        Wrong{"wrong_password",
              [](Curl& c, const Identities& i) {
                  c.clientcert(i.cert("alice"), i.path("alice-locked.key"), "not the password");
              },
              CURLE_SSL_CERTPROBLEM, "alice.crt cannot be used: a wrong password", true},
        Wrong{"no_password",
              [](Curl& c, const Identities& i) { c.clientcert(i.cert("alice"), i.path("alice-locked.key")); },
              CURLE_SSL_CERTPROBLEM, "its key is locked and no password was given", true},
        Wrong{"pkcs12_wrong_password",
              [](Curl& c, const Identities& i) { c.clientcert(i.path("alice.p12"), "", "not the password"); },
              CURLE_SSL_CERTPROBLEM, "alice.p12 cannot be used: a wrong password", true},
        Wrong{"key_of_another", [](Curl& c, const Identities& i) { c.clientcert(i.cert("alice"), i.key("bob")); },
              CURLE_SSL_CERTPROBLEM, "alice.crt cannot be used: its key does not fit it", true},
        Wrong{"not_a_certificate",
              [](Curl& c, const Identities& i) { c.clientcertdata("not PEM at all", i.alice.key_pem); },
              CURLE_SSL_CERTPROBLEM, "given in memory cannot be used: not a PEM certificate", true},
        Wrong{"missing_certificate",
              [](Curl& c, const Identities& i) { c.clientcert(i.path("nobody.crt"), i.key("alice")); },
              CURLE_SSL_CERTPROBLEM, "nobody.crt: No such file or directory", false},
        Wrong{"missing_key", [](Curl& c, const Identities& i) { c.clientcert(i.cert("alice"), i.path("nobody.key")); },
              CURLE_SSL_CERTPROBLEM, "client key unusable", false},
        Wrong{"directory", [](Curl& c, const Identities& i) { c.clientcert(i.path(""), i.key("alice")); },
              CURLE_SSL_CERTPROBLEM, "is a directory, not a regular file", false},
        Wrong{"empty_path", [](Curl& c, const Identities&) { c.clientcert("", ""); }, CURLE_BAD_FUNCTION_ARGUMENT,
              "client certificate path is empty", false},
        Wrong{
            "nul_in_password",
            [](Curl& c, const Identities& i) { c.clientcert(i.cert("alice"), i.key("alice"), std::string("a\0b", 3)); },
            CURLE_BAD_FUNCTION_ARGUMENT, "password holds a NUL byte", false}),
    ::testing::PrintToStringParamName());

// A certificate the server's CA did not sign is refused by the server; one
// the server requires and does not get, too.
TEST(ClientCert, TheServerRefusesAStrangerAndRequiresOne)
{
    TestServer server(asking(false, true));
    server.route("/", Reply::ok("must not arrive"));
    Curl client;
    client.sslvalidate(false).clientcertdata(identities().stranger.cert_pem, identities().stranger.key_pem);
    EXPECT_EQ(client.get(server.https_url("/")), "");
    // Only success is ruled out, not one code expected: under TLS 1.3 a client can finish its side
    // of the handshake before the server's refusal arrives, so the failure can surface at
    // different points.
    EXPECT_NE(client.rescode, CURLE_OK);
    client.clearclientcert();
    EXPECT_EQ(client.get(server.https_url("/")), "");
    EXPECT_NE(client.rescode, CURLE_OK);
    // Looked at once, after both fetches, so it covers the stranger and the missing certificate
    // together.
    EXPECT_TRUE(server.requests().empty());
}

// The certificate goes to the first origin alone: a hop to the same origin
// carries it, a hop to another does not.
TEST(ClientCert, GoesToTheFirstOriginAlone)
{
    TestServer first(asking());
    // This server asks for a certificate as well. Otherwise an empty subject there would show only
    // that nobody asked, not that the client held it back.
    TestServer other(asking());
    other.route("/end", Reply::ok("elsewhere"));
    first.route("/end", Reply::ok("same origin"));
    first.route("/same", Reply::redirect("/end", ""));
    first.route("/away", Reply::redirect(other.https_url("/end"), ""));
    Curl client;
    client.sslvalidate(false).followredirects(3).clientcert(identities().cert("alice"), identities().key("alice"));
    EXPECT_EQ(client.get(first.https_url("/same")), "same origin") << client.errortext;
    EXPECT_EQ(client.get(first.https_url("/away")), "elsewhere") << client.errortext;
    const auto seen = first.requests();
    // Three, because /same leads to a second request here for /end, while /away sends its second
    // one to the other server.
    ASSERT_EQ(seen.size(), 3U);
    for (const Request& request : seen) {
        EXPECT_EQ(request.clientcert, "alice") << request.target;
    }
    const auto away = other.requests();
    ASSERT_EQ(away.size(), 1U);
    EXPECT_EQ(away[0].clientcert, "") << "another origin gets no certificate";
}

// A connection made under one identity is never used under another, nor
// under none: kept connections, then a batch's pool.
TEST(ClientCert, AConnectionServesOneIdentity)
{
    // Keep-alive must be on at the server. If it closed after each answer, the connection ids
    // would differ anyway and the comparisons below would prove nothing.
    TestServer server(asking(true));
    server.route("/", Reply::ok("who"));
    const Identities& ids = identities();
    Curl client;
    client.sslvalidate(false).keepalive(true);
    client.clientcert(ids.cert("alice"), ids.key("alice")).get(server.https_url("/"));
    client.clientcert(ids.cert("bob"), ids.key("bob")).get(server.https_url("/"));
    client.clearclientcert().get(server.https_url("/"));
    EXPECT_EQ(client.rescode, CURLE_OK) << client.errortext;
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3U);
    // In the order of the three gets above; the empty string stands for the fetch after
    // clearclientcert().
    const std::vector<std::string> who{"alice", "bob", ""};
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].clientcert, who[i]) << i;
    }
    EXPECT_NE(seen[0].connection, seen[1].connection);
    EXPECT_NE(seen[1].connection, seen[2].connection);
    // Not implied by the two checks before it: the last fetch could have gone back to the first
    // connection, giving ids such as 1, 2, 1.
    EXPECT_NE(seen[0].connection, seen[2].connection);

    // Drops the three earlier requests, so that the count of 6 below covers the batch alone.
    server.clear_records();
    Curl alice;
    Curl bob;
    Curl nobody;
    alice.sslvalidate(false).clientcertdata(ids.alice.cert_pem, ids.alice.key_pem);
    bob.sslvalidate(false).clientcertdata(ids.bob.cert_pem, ids.bob.key_pem);
    nobody.sslvalidate(false);
    Batch batch;
    // One transfer at a time means each starts after another has ended, when a finished connection
    // may be idle and open to reuse by the wrong client.
    batch.maxrunning(1);
    // The second round brings each identity back after the others have run, so a connection of its
    // own may already be waiting. Two rounds of three make six requests.
    for (int round = 0; round < 2; ++round) {
        batch.get(alice, server.https_url("/")).get(bob, server.https_url("/")).get(nobody, server.https_url("/"));
    }
    batch.run();
    seen = server.requests();
    ASSERT_EQ(seen.size(), 6U);
    std::map<std::size_t, std::string> identity_of; // connection id: the identity it was made under
    for (const Request& request : seen) {
        // emplace leaves an existing entry alone, so at->second is the identity first seen on that
        // connection. If connection 4 served alice and then bob, the second pass would compare
        // "alice" with "bob" and fail.
        const auto [at, fresh] = identity_of.emplace(request.connection, request.clientcert);
        EXPECT_EQ(at->second, request.clientcert) << "connection " << request.connection << " served two identities";
    }
    // Three identities need at least three connections. Reuse within an identity is allowed but
    // not demanded, so anything from 3 to 6 passes.
    EXPECT_GE(identity_of.size(), 3U);
}

} // namespace
} // namespace tarsek::testbed
