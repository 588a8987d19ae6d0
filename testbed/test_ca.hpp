// A throw-away certificate authority for tests: a fresh EC P-256 key and a
// self-signed CA certificate made in memory at run time, and leaf server
// certificates signed by it. No private key ever lives in the repository;
// one leaves memory only when a caller writes pem() to a file, for a server
// in another process (tarsek-test-server --ca-file).
#ifndef TARSEK_TESTBED_TEST_CA_HPP
#define TARSEK_TESTBED_TEST_CA_HPP

#include <openssl/types.h>

#include <memory>
#include <string>
#include <vector>

namespace tarsek::testbed {

// A leaf certificate and its private key, both PEM (key as PKCS#8).
struct Credentials {
    std::string cert_pem;
    std::string key_pem;
};

enum class Validity {
    current,       // valid from an hour ago for 30 days
    expired,       // valid from 30 days ago until yesterday
    not_yet_valid, // valid from tomorrow for 30 days
};

// Copies share the same key and certificate; issue() may be called from
// several threads at once. Failures throw std::runtime_error carrying
// OpenSSL's error text; bad arguments throw std::invalid_argument.
class TestCa {
public:
    explicit TestCa(std::string common_name = "tarsek test CA");
    // The CA whose certificate and key are both in `pem`, as pem() writes
    // them.
    static TestCa from_pem(const std::string& pem);

    // The CA certificate (PEM), what a client should trust.
    [[nodiscard]] const std::string& cert_pem() const { return cert_pem_; }
    [[nodiscard]] const std::string& common_name() const { return common_name_; }
    // The certificate followed by the private key, both PEM.
    [[nodiscard]] std::string pem() const;

    // A leaf certificate with a fresh key, signed by this CA: subjectAltName
    // holds `dns_names` and `ip_addresses` (IPv4 or IPv6 literals), plus
    // CA:FALSE, digitalSignature and the serverAuth EKU. The subject CN is
    // the first DNS name, or the first address when there is none. At least
    // one name or address is required.
    [[nodiscard]] Credentials issue(const std::vector<std::string>& dns_names,
                                    const std::vector<std::string>& ip_addresses = {"127.0.0.1"},
                                    Validity validity = Validity::current) const;

    // A leaf certificate without subjectAltName whose subject CN is
    // `common_name` byte for byte, of any length and with any bytes but NUL:
    // what a hostile server might present, so that clients fall back to
    // the CN and quote it in their errors.
    [[nodiscard]] Credentials issue_for_subject(const std::string& common_name) const;

    // A client certificate with a fresh key, signed by this CA: subject CN
    // `common_name`, the clientAuth EKU, no subjectAltName.
    [[nodiscard]] Credentials issue_client(const std::string& common_name) const;

private:
    struct Unset {};
    explicit TestCa(Unset /*unused*/) {}

    std::string common_name_;
    std::shared_ptr<EVP_PKEY> key_;
    std::shared_ptr<X509> cert_;
    std::string cert_pem_;
};

// `key_pem` as an encrypted PKCS#8 PEM key that `password` unlocks.
std::string encrypted_key_pem(const std::string& key_pem, const std::string& password);

// The certificate and key as one PKCS#12 file's bytes (DER), under
// `password`.
std::string pkcs12_of(const Credentials& credentials, const std::string& password);

// One CA for the whole process, made at first use; TestServer signs its
// default certificate with it.
const TestCa& test_ca();

} // namespace tarsek::testbed

#endif // TARSEK_TESTBED_TEST_CA_HPP
