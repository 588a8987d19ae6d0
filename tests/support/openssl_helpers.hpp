// Owners for OpenSSL objects, and OpenSSL's error queue as an exception.
#ifndef TARSEK_TESTBED_OPENSSL_HELPERS_HPP
#define TARSEK_TESTBED_OPENSSL_HELPERS_HPP

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarsek::testbed {

// The free function is part of the type, so the deleter holds no state and a pointer cannot be
// paired with the wrong one at run time.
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
    // ERR_get_error removes the oldest entry and returns 0 once the queue is empty. Draining it
    // keeps this thread's old errors out of a later message.
    while (const unsigned long code = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        message += sep;
        message += text;
        // Two queued errors read as "what: first; second"; with none, the message is just what.
        sep = "; ";
    }
    throw std::runtime_error(message);
}

} // namespace tarsek::testbed

#endif
