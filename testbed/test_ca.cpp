/*
 * Makes X.509 credentials for tests with OpenSSL: a self-signed CA, and leaf certificates signed
 * by it, handed out as PEM text. A leaf takes one path: a fresh key, start_cert() for the basic
 * fields, then sign_leaf(), which adds the extensions before signing because the signature covers
 * them. A TestCa holds its key and certificate in shared_ptrs, and the issuing methods only read
 * them. OpenSSL failures leave through check() as exceptions, while unusable host names or
 * addresses throw std::invalid_argument. The free functions near the end repack PEM credentials as
 * an encrypted key or a PKCS#12 bundle.
 */
#include "test_ca.hpp"
#include "openssl.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <initializer_list>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace tarsek::testbed {
namespace {

using BnPtr = OpenSslPtr<BIGNUM, BN_free>;
using ExtPtr = OpenSslPtr<X509_EXTENSION, X509_EXTENSION_free>;
using NamesPtr = OpenSslPtr<GENERAL_NAMES, GENERAL_NAMES_free>;
using NamePtr = OpenSslPtr<GENERAL_NAME, GENERAL_NAME_free>;
using Ia5Ptr = OpenSslPtr<ASN1_IA5STRING, ASN1_IA5STRING_free>;
using OctetsPtr = OpenSslPtr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;

// In seconds, the unit X509_gmtime_adj() takes. The longest span used here, 10 * 365 days, is
// 315,360,000 and fits even a 32-bit long.
constexpr long kHour = 3600;
constexpr long kDay = 24 * kHour;

[[noreturn]] void fail(std::string_view what)
{
    throw_openssl_error(what);
}

// OpenSSL calls signal success in different ways, so callers reduce the result to a bool first: ==
// 1, > 0 or non-null. It does not return when `ok` is false, so the code after it may use the
// checked pointer.
void check(bool ok, std::string_view what)
{
    if (!ok) {
        fail(what);
    }
}

KeyPtr make_key()
{
    KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    check(key != nullptr, "EC P-256 key generation failed");
    return key;
}

// `write` gets an empty memory BIO and must return 1 on success, as the PEM_write_bio_* functions
// do.
template <class Write>
std::string to_pem(Write write)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(bio != nullptr, "BIO_new failed");
    check(write(bio.get()) == 1, "PEM encoding failed");
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    // `data` points into the BIO's own buffer, which has no terminating NUL and goes away with
    // `bio`, so the bytes are copied out by length.
    return {data, static_cast<std::size_t>(size)};
}

// Adds each {nid, value} extension to `cert`, as issued by `issuer`.
void add_extensions(X509* issuer, X509* cert, std::initializer_list<std::pair<int, const char*>> extensions)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // "hash" and "keyid:always" are worked out from this context. The first hashes the public key
    // of `cert`, so that key must be set already; the second copies the key identifier of
    // `issuer`, so the CA needs to carry one.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    for (const auto& [nid, value] : extensions) {
        const ExtPtr ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
        check(ext != nullptr, std::string("cannot make extension ") + OBJ_nid2sn(nid));
        // -1 appends. The certificate stores a copy, so `ext` still frees its own object.
        check(X509_add_ext(cert, ext.get(), -1) == 1, "X509_add_ext failed");
    }
}

// The parts both CA and leaf certificates share. `issuer` null means
// self-signed.
CertPtr start_cert(EVP_PKEY* subject_key, const std::string& common_name, X509* issuer, long not_before, long not_after)
{
    CertPtr cert(X509_new());
    check(cert != nullptr, "X509_new failed");
    check(X509_set_version(cert.get(), X509_VERSION_3) == 1, "X509_set_version failed");

    // Random serials, so that certificates from different runs never look
    // like the same one to a client's session cache.
    BnPtr serial(BN_new());
    // 127 bits take at most 16 octets with the sign bit clear, so the serial is never negative and
    // stays under the 20 octets RFC 5280 allows.
    check(serial && BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1,
          "serial number generation failed");
    check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr, "cannot set serial number");

    // Both are offsets from the current time, and negative ones lie in the past: -kDay as
    // `not_after` means it expired yesterday.
    check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_before) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after) != nullptr,
          "cannot set validity");
    check(X509_set_pubkey(cert.get(), subject_key) == 1, "X509_set_pubkey failed");

    // Points into `cert`, so entries added through it change the certificate directly and it must
    // not be freed.
    X509_NAME* name = X509_get_subject_name(cert.get());
    auto add_entry = [&](const char* field, const std::string& value) {
        check(X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0) == 1,
              "cannot set subject name");
    };
    add_entry("O", "tarsek testbed");
    // X.509 caps a CN at 64 characters; clients match on subjectAltName
    // anyway, so a longer name just goes without one.
    if (!common_name.empty() && common_name.size() <= 64) {
        add_entry("CN", common_name);
    }
    // The name is copied, so this has to follow the last add_entry(): a self-signed certificate
    // takes its own finished subject as issuer, and the two would differ if an entry came later.
    check(X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name) == 1,
          "cannot set issuer name");
    return cert;
}

// A leaf certificate's extensions (and `names` as its subjectAltName,
// unless null), signed by `ca`, in PEM with its key; `usage` is its
// extended key usage, a server's unless said otherwise.
Credentials sign_leaf(X509* cert, EVP_PKEY* key, X509* ca, EVP_PKEY* ca_key, GENERAL_NAMES* names,
                      const char* usage = "serverAuth")
{
    // digitalSignature is enough for these EC keys: in the TLS handshakes they serve, the key
    // signs and nothing is encrypted to it.
    add_extensions(ca, cert,
                   {{NID_basic_constraints, "critical,CA:FALSE"},
                    {NID_key_usage, "critical,digitalSignature"},
                    {NID_ext_key_usage, usage},
                    {NID_subject_key_identifier, "hash"},
                    {NID_authority_key_identifier, "keyid:always"}});
    if (names != nullptr) {
        // Encodes `names` into the certificate as a non-critical extension; the caller still owns
        // the list.
        check(X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1,
              "cannot add subjectAltName");
    }
    // X509_sign() returns the signature's size, not 1, hence the test for > 0.
    check(X509_sign(cert, ca_key, EVP_sha256()) > 0, "signing the leaf certificate failed");

    Credentials out;
    out.cert_pem = to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert); });
    out.key_pem =
        to_pem([&](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
    return out;
}

NamesPtr alt_names(const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses)
{
    NamesPtr names(sk_GENERAL_NAME_new_null());
    check(names != nullptr, "cannot allocate subjectAltName");
    auto push = [&](int type, void* value) {
        NamePtr name(GENERAL_NAME_new());
        check(name != nullptr, "GENERAL_NAME_new failed");
        GENERAL_NAME_set0_value(name.get(), type, value);
        check(sk_GENERAL_NAME_push(names.get(), name.get()) > 0, "cannot add to subjectAltName");
        (void)name.release(); // the stack owns it now
    };
    for (const std::string& dns : dns_names) {
        if (dns.empty()) {
            throw std::invalid_argument("TestCa::issue: empty DNS name");
        }
        Ia5Ptr text(ASN1_IA5STRING_new());
        check(text && ASN1_STRING_set(text.get(), dns.data(), static_cast<int>(dns.size())) == 1,
              "cannot encode DNS name");
        push(GEN_DNS, text.get());
        (void)text.release(); // the name owns it now
    }
    for (const std::string& ip : ip_addresses) {
        // Gives the binary form the certificate needs, 4 octets for IPv4 or 16 for IPv6, and null
        // for text that is neither.
        OctetsPtr octets(a2i_IPADDRESS(ip.c_str()));
        if (!octets) {
            // The parse failure is reported as bad input below; its entry in the thread's error
            // queue could otherwise mislead a later SSL_get_error().
            ERR_clear_error();
            throw std::invalid_argument("TestCa::issue: not an IP address: " + ip);
        }
        push(GEN_IPADD, octets.get());
        (void)octets.release(); // the name owns it now
    }
    return names;
}

} // namespace

TestCa::TestCa(std::string common_name) : common_name_(std::move(common_name))
{
    KeyPtr key = make_key();
    // Valid from a year ago to ten years ahead. That covers even an expired leaf, whose window
    // starts 30 days ago, so only the leaf fails the date check.
    CertPtr cert = start_cert(key.get(), common_name_, nullptr, -365L * kDay, 10L * 365 * kDay);

    // The certificate is its own issuer here. pathlen:0 lets it sign leaves but no intermediate
    // CAs.
    add_extensions(cert.get(), cert.get(),
                   {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                    {NID_key_usage, "critical,keyCertSign,cRLSign"},
                    {NID_subject_key_identifier, "hash"}});
    check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signing the CA certificate failed");

    // Must run before the release() calls below, which leave `cert` and `key` empty.
    cert_pem_ = to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
    key_ = std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free);
    cert_ = std::shared_ptr<X509>(cert.release(), X509_free);
}

TestCa TestCa::from_pem(const std::string& pem)
{
    TestCa ca{Unset{}};
    CertPtr cert = read_cert(pem);
    check(cert != nullptr, "no CA certificate in the PEM");
    // Searches the text from its start with a separate BIO. PEM reading skips blocks of other
    // types, so the key may follow the certificate, as pem() writes it.
    KeyPtr key(PEM_read_bio_PrivateKey(pem_bio(pem).get(), nullptr, nullptr, nullptr));
    check(key != nullptr, "no CA private key in the PEM");
    // Without this, a mismatched pair would show up only later, as leaves whose signatures do not
    // verify.
    check(X509_check_private_key(cert.get(), key.get()) == 1, "the CA key does not fit its certificate");
    char name[256] = {};
    // A subject without a CN leaves the zeroed buffer alone, so common_name_ becomes empty.
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, name, sizeof name);
    ca.common_name_ = name;
    // Encoded afresh because `pem` also holds the private key, which must not end up in cert_pem_.
    ca.cert_pem_ = to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
    ca.key_ = std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free);
    ca.cert_ = std::shared_ptr<X509>(cert.release(), X509_free);
    return ca;
}

// The certificate followed by its unencrypted key, a form from_pem() can load again.
std::string TestCa::pem() const
{
    return cert_pem_ + to_pem([&](BIO* bio) {
               return PEM_write_bio_PrivateKey(bio, key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
           });
}

Credentials TestCa::issue(const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses,
                          Validity validity) const
{
    if (dns_names.empty() && ip_addresses.empty()) {
        throw std::invalid_argument("TestCa::issue: no DNS name and no IP address");
    }
    // Done before any key is made, so a bad name or address fails early.
    NamesPtr names = alt_names(dns_names, ip_addresses);

    long not_before = -kHour; // an hour of slack for clock skew
    long not_after = 30 * kDay;
    // Both windows miss the present by a full day, so modest clock skew cannot make such a
    // certificate valid: expired runs from 30 days ago to yesterday, not_yet_valid from tomorrow
    // to day 30.
    if (validity == Validity::expired) {
        not_before = -30 * kDay;
        not_after = -kDay;
    } else if (validity == Validity::not_yet_valid) {
        not_before = kDay;
        not_after = 30 * kDay;
    }

    KeyPtr key = make_key();
    // The check at the top guarantees that one list has a front. {"a.test", "b.test"} gives the CN
    // a.test; an address is used only when there are no DNS names.
    const std::string& cn = dns_names.empty() ? ip_addresses.front() : dns_names.front();
    CertPtr cert = start_cert(key.get(), cn, cert_.get(), not_before, not_after);

    return sign_leaf(cert.get(), key.get(), cert_.get(), key_.get(), names.get());
}

Credentials TestCa::issue_for_subject(const std::string& common_name) const
{
    KeyPtr key = make_key();
    // The empty name makes start_cert() leave out the CN, so the one added next is the only one.
    // The issuer was already copied from the CA and is not affected.
    CertPtr cert = start_cert(key.get(), {}, cert_.get(), -kHour, 30 * kDay);
    // A raw UTF8String: the MBSTRING_* forms would check the 64-character
    // limit and the character set, which is what this certificate breaks.
    check(X509_NAME_add_entry_by_NID(X509_get_subject_name(cert.get()), NID_commonName, V_ASN1_UTF8STRING,
                                     reinterpret_cast<const unsigned char*>(common_name.data()),
                                     static_cast<int>(common_name.size()), -1, 0) == 1,
          "cannot set the subject name");
    return sign_leaf(cert.get(), key.get(), cert_.get(), key_.get(), nullptr);
}

// clientAuth is what a verifying TLS server expects of a client's certificate. With no
// subjectAltName the name lives in the CN alone, so one over 64 bytes is lost and
// peer_common_name() returns an empty string for it.
Credentials TestCa::issue_client(const std::string& common_name) const
{
    KeyPtr key = make_key();
    CertPtr cert = start_cert(key.get(), common_name, cert_.get(), -kHour, 30 * kDay);
    return sign_leaf(cert.get(), key.get(), cert_.get(), key_.get(), nullptr, "clientAuth");
}

std::string encrypted_key_pem(const std::string& key_pem, const std::string& password)
{
    BioPtr in = pem_bio(key_pem);
    KeyPtr key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    check(key != nullptr, "cannot read the key");
    // The password is passed directly, so OpenSSL needs no callback or prompt for it.
    return to_pem([&](BIO* bio) {
        return PEM_write_bio_PKCS8PrivateKey(bio, key.get(), EVP_aes_256_cbc(), password.data(),
                                             static_cast<int>(password.size()), nullptr, nullptr);
    });
}

// Bundles just the first certificate in cert_pem, without further chain certificates. The result
// is binary DER that may contain NULs, so use its size and do not treat it as a C string.
std::string pkcs12_of(const Credentials& credentials, const std::string& password)
{
    BioPtr cert_in = pem_bio(credentials.cert_pem);
    CertPtr cert(PEM_read_bio_X509(cert_in.get(), nullptr, nullptr, nullptr));
    BioPtr key_in = pem_bio(credentials.key_pem);
    KeyPtr key(PEM_read_bio_PrivateKey(key_in.get(), nullptr, nullptr, nullptr));
    check(cert != nullptr && key != nullptr, "cannot read the certificate or its key");
    // OpenSSL 3's defaults (AES, PBKDF2): no legacy provider needed to read it.
    const OpenSslPtr<PKCS12, PKCS12_free> bundle(
        PKCS12_create(password.c_str(), "client", key.get(), cert.get(), nullptr, 0, 0, 0, 0, 0));
    check(bundle != nullptr, "PKCS12_create failed");
    BioPtr out(BIO_new(BIO_s_mem()));
    check(out != nullptr && i2d_PKCS12_bio(out.get(), bundle.get()) == 1, "PKCS#12 encoding failed");
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    return {data, static_cast<std::size_t>(size)};
}

// Made on the first call and shared by the whole process, so a client that trusts this CA accepts
// the certificates issued from it anywhere in the run. Initialisation is thread-safe, and if it
// throws, the next call tries again.
const TestCa& test_ca()
{
    static const TestCa ca;
    return ca;
}

} // namespace tarsek::testbed
