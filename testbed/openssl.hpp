// Owners for OpenSSL objects, and OpenSSL's error queue as an exception.
#ifndef TARSEK_TESTBED_OPENSSL_HPP
#define TARSEK_TESTBED_OPENSSL_HPP

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarsek::testbed {

template <auto Free>
struct OpenSslFree {
    template <class T>
    void operator()(T* p) const
    {
        Free(p);
    }
};

template <class T, auto Free>
using OpenSslPtr = std::unique_ptr<T, OpenSslFree<Free>>;

using KeyPtr = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using CertPtr = OpenSslPtr<X509, X509_free>;
using BioPtr = OpenSslPtr<BIO, BIO_free_all>;
using SslCtxPtr = OpenSslPtr<SSL_CTX, SSL_CTX_free>;
using SslPtr = OpenSslPtr<SSL, SSL_free>;

// Throws std::runtime_error with `what` and every error OpenSSL has queued.
[[noreturn]] inline void throw_openssl_error(std::string_view what)
{
    std::string message(what);
    const char* sep = ": ";
    while (const unsigned long code = ERR_get_error()) {
        std::array<char, 256> text{};
        ERR_error_string_n(code, text.data(), text.size());
        message += sep;
        message += text.data();
        sep = "; ";
    }
    throw std::runtime_error(message);
}

// A memory BIO reading `pem`; throws when none can be made.
inline BioPtr pem_bio(const std::string& pem)
{
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
        throw_openssl_error("BIO_new_mem_buf failed");
    }
    return bio;
}

// The first certificate in `pem`, or null.
inline CertPtr read_cert(const std::string& pem)
{
    return CertPtr(PEM_read_bio_X509(pem_bio(pem).get(), nullptr, nullptr, nullptr));
}

} // namespace tarsek::testbed

#endif // TARSEK_TESTBED_OPENSSL_HPP
