// The test server's TLS setup: its SSL_CTX, and the BIO that collects
// OpenSSL's output so the connection can send it itself.
#ifndef TARSEK_TESTBED_SERVER_TLS_HPP
#define TARSEK_TESTBED_SERVER_TLS_HPP

#include "openssl.hpp"
#include "test_ca.hpp"

namespace tarsek::testbed::detail {

// TLS 1.2 and up, HTTP/1.1 over ALPN, the certificate (any further ones in
// the PEM sent along as intermediates) and its key. Throws
// std::runtime_error when they are missing or do not fit.
// With `client_ca_pem`, it also asks each client for a certificate signed by
// that CA: one that fails the check ends the handshake, and with
// `require_client_cert` so does none at all.
SslCtxPtr make_server_ctx(const Credentials& credentials, const std::string& client_ca_pem = {},
                          bool require_client_cert = false);

// The subject CN of the certificate the peer presented; empty: none.
std::string peer_common_name(SSL* ssl);

// A write-only BIO method that appends to the std::string set as the BIO's
// data (BIO_set_data); it never blocks and never fails short.
const BIO_METHOD* string_sink_method();

} // namespace tarsek::testbed::detail

#endif // TARSEK_TESTBED_SERVER_TLS_HPP
