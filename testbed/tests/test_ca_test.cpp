// The test CA's certificates: names, validity, and what a TLS client makes
// of them.
#include "ca_files.hpp"
#include "curl_tool.hpp"
#include "helpers.hpp"
#include "openssl.hpp"
#include "test_ca.hpp"
#include "test_server.hpp"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

using namespace tarsek::testbed;

using StorePtr = OpenSslPtr<X509_STORE, X509_STORE_free>;
using StoreCtxPtr = OpenSslPtr<X509_STORE_CTX, X509_STORE_CTX_free>;

// X509_V_OK or why `cert_pem` does not verify against `store` for `host`.
long verify_in(X509_STORE* store, const std::string& cert_pem, const std::string& host)
{
    // The parsed certificate is held here by its owner, because the context set up below only
    // borrows it and must not outlive it.
    CertPtr cert = read_cert(cert_pem);
    StoreCtxPtr ctx(X509_STORE_CTX_new());
    // The null last argument means no intermediates are offered, so the issuer has to come from
    // `store` itself. Init must precede the parameter calls, since they change the settings it
    // puts in the context.
    X509_STORE_CTX_init(ctx.get(), store, cert.get(), nullptr);
    // A get0 pointer belongs to the context, so it is not wrapped in an owner and is never freed
    // here.
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    // The return value is dropped on purpose: the reason for a refusal stays in the context and is
    // read below. Clearing the thread's error queue first doesn't touch it.
    X509_verify_cert(ctx.get());
    ERR_clear_error();
    return X509_STORE_CTX_get_error(ctx.get());
}

// X509_V_OK or why `cert_pem` does not verify against `ca_pem` for `host`.
long verify(const std::string& cert_pem, const std::string& ca_pem, const std::string& host)
{
    StorePtr store(X509_STORE_new());
    CertPtr ca = read_cert(ca_pem);
    // The store takes its own reference to the certificate, so `ca` can be released on return.
    // This one entry is the whole set of trusted roots.
    X509_STORE_add_cert(store.get(), ca.get());
    return verify_in(store.get(), cert_pem, host);
}

TEST(TestCa, LeafHoldsItsNamesAndVerifiesOnlyForThem)
{
    const Credentials leaf = test_ca().issue({"localhost", "api.test"}, {"127.0.0.1", "::1"});
    CertPtr cert = read_cert(leaf.cert_pem);
    ASSERT_TRUE(cert);
    CertPtr ca = read_cert(test_ca().cert_pem());

    EXPECT_EQ(X509_check_host(cert.get(), "localhost", 0, 0, nullptr), 1);
    // DNS names compare without regard to case, so "API.test" has to match the issued "api.test".
    EXPECT_EQ(X509_check_host(cert.get(), "API.test", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_host(cert.get(), "other.test", 0, 0, nullptr), 0);
    EXPECT_EQ(X509_check_ip_asc(cert.get(), "127.0.0.1", 0), 1);
    EXPECT_EQ(X509_check_ip_asc(cert.get(), "::1", 0), 1);
    EXPECT_EQ(X509_check_ip_asc(cert.get(), "127.0.0.2", 0), 0);

    // 0 means the certificate may not sign others; the CA's own must give 1.
    EXPECT_EQ(X509_check_ca(cert.get()), 0);
    EXPECT_EQ(X509_check_ca(ca.get()), 1);
    EXPECT_EQ(X509_check_purpose(cert.get(), X509_PURPOSE_SSL_SERVER, 0), 1);
    // This compares the issuer fields of the two certificates, not the signature. The signature is
    // covered by the `verify` calls further down.
    EXPECT_EQ(X509_check_issued(ca.get(), cert.get()), X509_V_OK);
    // The BIO reads straight from `leaf.key_pem` without copying it, so `leaf` must stay alive
    // until the key is parsed.
    BioPtr key_bio(BIO_new_mem_buf(leaf.key_pem.data(), static_cast<int>(leaf.key_pem.size())));
    KeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);

    EXPECT_EQ(verify(leaf.cert_pem, test_ca().cert_pem(), "localhost"), X509_V_OK);
    EXPECT_EQ(verify(leaf.cert_pem, test_ca().cert_pem(), "other.test"), X509_V_ERR_HOSTNAME_MISMATCH);
    // The host is right here, so the unknown issuer is the only reason left to refuse the leaf.
    EXPECT_EQ(verify(leaf.cert_pem, TestCa("another CA").cert_pem(), "localhost"),
              X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);

    // A leaf needs at least one name or address, and text that doesn't parse as an address is
    // refused rather than skipped.
    EXPECT_THROW(test_ca().issue({}, {}), std::invalid_argument);
    EXPECT_THROW(test_ca().issue({"x"}, {"not an address"}), std::invalid_argument);
    ERR_clear_error();
}

TEST(TestCa, ValidityIsWhatWasAskedFor)
{
    struct Case {
        Validity validity;
        int not_before; // X509_cmp_current_time: -1 in the past, 1 in the future
        int not_after;
        long verified;
    };
    const Case cases[] = {
        {Validity::current, -1, 1, X509_V_OK},
        {Validity::expired, -1, -1, X509_V_ERR_CERT_HAS_EXPIRED},
        {Validity::not_yet_valid, 1, 1, X509_V_ERR_CERT_NOT_YET_VALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.validity));
        const Credentials leaf = test_ca().issue({"localhost"}, {"127.0.0.1"}, c.validity);
        CertPtr cert = read_cert(leaf.cert_pem);
        ASSERT_TRUE(cert);
        // X509_cmp_current_time returns 0 when it can't read the time, so expecting -1 or 1 also
        // rules out a malformed date.
        EXPECT_EQ(X509_cmp_current_time(X509_get0_notBefore(cert.get())), c.not_before);
        EXPECT_EQ(X509_cmp_current_time(X509_get0_notAfter(cert.get())), c.not_after);
        EXPECT_EQ(verify(leaf.cert_pem, test_ca().cert_pem(), "localhost"), c.verified);
    }
}

TEST(TestCa, SubjectGoesInAsGivenWithoutAltNames)
{
    // Nine leading bytes, among them ESC, BEL, CR, LF and DEL, plus 2000 letters make 2009, far
    // over the usual limit of 64 for a common name. Any escaping or cutting would show in the
    // comparison below.
    const std::string common_name = "\033]0;x\007\r\n\x7f" + std::string(2000, 'c');
    const Credentials leaf = test_ca().issue_for_subject(common_name);
    CertPtr cert = read_cert(leaf.cert_pem);
    ASSERT_TRUE(cert);
    const X509_NAME* subject = X509_get_subject_name(cert.get());
    // Starting at -1 searches from the first entry. A missing name also gives -1, so the assertion
    // must come before the index is used.
    const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    ASSERT_GE(at, 0);
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
    // The string is built from pointer and length, so the comparison covers the exact bytes and
    // doesn't depend on a terminator.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                          static_cast<std::size_t>(ASN1_STRING_length(value))),
              common_name);
    EXPECT_EQ(X509_get_ext_by_NID(cert.get(), NID_subject_alt_name, -1), -1);
    // Signed by the CA: only the name check can fail.
    EXPECT_EQ(verify(leaf.cert_pem, test_ca().cert_pem(), "localhost"), X509_V_ERR_HOSTNAME_MISMATCH);
}

TEST(TestCa, TravelsAsPemAndKeepsSigning)
{
    const TestCa original("travelling CA");
    const TestCa copy = TestCa::from_pem(original.pem());
    EXPECT_EQ(copy.cert_pem(), original.cert_pem());
    EXPECT_EQ(copy.common_name(), "travelling CA");
    // Checking the copy's new leaf against the original's certificate proves that the private key
    // travelled too, not just the certificate.
    EXPECT_EQ(verify(copy.issue({"localhost"}).cert_pem, original.cert_pem(), "localhost"), X509_V_OK);
    EXPECT_THROW(TestCa::from_pem(original.cert_pem()), std::runtime_error) << "no key";
    ERR_clear_error();
}

// X509_V_OK or why `cert_pem` does not verify for `host` against what an
// X509_STORE loads from a PEM file or a hashed directory.
long verify_from_disk(const std::string& cert_pem, const std::string& file, const std::string& dir,
                      const std::string& host)
{
    StorePtr store(X509_STORE_new());
    // An empty argument skips that source, so a caller can test the file or the directory alone.
    // Adding a directory only registers it: certificates are looked up by subject hash during
    // verification, so a badly named entry shows up later as a missing issuer.
    if ((!file.empty() && X509_STORE_load_file(store.get(), file.c_str()) != 1) ||
        (!dir.empty() && X509_STORE_load_path(store.get(), dir.c_str()) != 1)) {
        ERR_clear_error();
        // A failed load gets a code of its own, so it can't be mistaken for a verdict on the
        // certificate.
        return X509_V_ERR_UNSPECIFIED;
    }
    return verify_in(store.get(), cert_pem, host);
}

TEST(CaFiles, HoldTheCaAsAFileAndAsAHashedDirectory)
{
    const std::string leaf = test_ca().issue({"localhost"}).cert_pem;
    const CaFiles files(test_ca());
    EXPECT_EQ(read_file(files.file()), test_ca().cert_pem());
    EXPECT_EQ(verify_from_disk(leaf, files.file(), "", "localhost"), X509_V_OK);
    EXPECT_EQ(verify_from_disk(leaf, "", files.hashed(), "localhost"), X509_V_OK);
    EXPECT_EQ(verify_from_disk(leaf, "", files.hashed(), "other.test"), X509_V_ERR_HOSTNAME_MISMATCH);
    EXPECT_EQ(verify_from_disk(TestCa("another CA").issue({"localhost"}).cert_pem, "", files.hashed(), "localhost"),
              X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
    EXPECT_FALSE(read_file(files.missing()));

    // Declared outside the block so that the path is still known after `gone` has been destroyed.
    std::string dir;
    {
        const CaFiles gone(test_ca());
        dir = gone.hashed();
    }
    EXPECT_FALSE(std::filesystem::exists(dir)) << "the scratch directory outlived its owner";
}

TEST(TestCa, TlsClientsSeeTheCertificateProblems)
{
    TARSEK_REQUIRE_CURL_TOOL();
    struct Case {
        const char* name;
        const char* host;
        Validity validity;
        int curl_exit; // 60: the peer's certificate failed the checks
    };
    // Each failing row has a single fault, either the name or the dates, so exit code 60 can be
    // traced to it.
    const Case cases[] = {
        {"good by name", "localhost", Validity::current, 0},
        {"good by address", "127.0.0.1", Validity::current, 0},
        {"wrong name", "other.test", Validity::current, 60},
        {"expired", "localhost", Validity::expired, 60},
        {"not yet valid", "localhost", Validity::not_yet_valid, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer::Options options;
        options.credentials = test_ca().issue({"localhost"}, {"127.0.0.1"}, c.validity);
        TestServer server(options);
        server.route("/", Reply::ok("secret"));
        const std::string port = std::to_string(server.https_port());
        // The --resolve entry sends the row's host and port to the loopback address, so other.test
        // reaches this server without DNS while curl still checks the certificate against that
        // name.
        const ChildResult run = run_curl({"--resolve", std::string(c.host) + ":" + port + ":127.0.0.1",
                                          "https://" + std::string(c.host) + ":" + port + "/"});
        EXPECT_EQ(run.exit_code, c.curl_exit) << run.err;
        // A refused handshake must also leave the output empty, showing that the reply never got
        // through.
        EXPECT_EQ(run.out, c.curl_exit == 0 ? "secret" : "");
    }
}

} // namespace
