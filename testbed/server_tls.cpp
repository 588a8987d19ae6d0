#include "server_tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarsek::testbed::detail {
namespace {

[[noreturn]] void fail_ssl(std::string_view what)
{
    throw_openssl_error(std::string("TestServer: ").append(what));
}

// Offers HTTP/1.1 over ALPN, the only protocol spoken here, and notes what
// the peer offered in the string the connection set as the SSL's app data.
int select_alpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void*)
{
    if (auto* offered = static_cast<std::string*>(SSL_get_app_data(ssl))) {
        try {
            for (unsigned int at = 0; at < inlen; at += 1U + in[at]) {
                offered->append(offered->empty() ? "" : ",")
                    .append(reinterpret_cast<const char*>(in) + at + 1, std::min<unsigned int>(in[at], inlen - at - 1));
            }
        } catch (...) {
            return SSL_TLSEXT_ERR_ALERT_FATAL; // out of memory; nothing may be thrown through OpenSSL
        }
    }
    static const unsigned char ours[] = "\x08http/1.1";
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outlen, ours, sizeof ours - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_NOACK;
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

int sink_write(BIO* bio, const char* data, int size)
{
    try {
        static_cast<std::string*>(BIO_get_data(bio))->append(data, static_cast<std::size_t>(size));
        return size;
    } catch (...) {
        return -1; // out of memory; nothing may be thrown through OpenSSL
    }
}

long sink_ctrl(BIO*, int command, long, void*)
{
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int sink_create(BIO* bio)
{
    BIO_set_init(bio, 1);
    return 1;
}

} // namespace

SslCtxPtr make_server_ctx(const Credentials& credentials, const std::string& client_ca_pem, bool require_client_cert)
{
    if (credentials.cert_pem.empty() || credentials.key_pem.empty()) {
        throw std::runtime_error("TestServer: Options::credentials needs a certificate and a key");
    }
    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) {
        fail_ssl("SSL_CTX_new failed");
    }
    if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
        fail_ssl("cannot require TLS 1.2");
    }
    // No SSL_MODE_ENABLE_PARTIAL_WRITE: output goes to a sink that never
    // blocks, and without partial writes one SSL_write() encrypts the whole
    // 1 MiB chunk instead of returning after each 16 KiB record.
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A client that drops the connection without close_notify is just gone,
    // not an error worth telling apart.
    SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_alpn_select_cb(ctx.get(), select_alpn, nullptr);

    BioPtr certs = pem_bio(credentials.cert_pem);
    CertPtr leaf(PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr));
    if (!leaf) {
        fail_ssl("cannot read the certificate");
    }
    if (SSL_CTX_use_certificate(ctx.get(), leaf.get()) != 1) {
        fail_ssl("cannot use the certificate");
    }
    while (CertPtr extra{PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr)}) {
        if (SSL_CTX_add1_chain_cert(ctx.get(), extra.get()) != 1) {
            fail_ssl("cannot add a chain certificate");
        }
    }
    ERR_clear_error(); // the read that found no more certificates

    KeyPtr key(PEM_read_bio_PrivateKey(pem_bio(credentials.key_pem).get(), nullptr, nullptr, nullptr));
    if (!key) {
        fail_ssl("cannot read the private key");
    }
    if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) {
        fail_ssl("the private key does not fit the certificate");
    }
    if (!client_ca_pem.empty()) {
        CertPtr ca(PEM_read_bio_X509(pem_bio(client_ca_pem).get(), nullptr, nullptr, nullptr));
        if (!ca || X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), ca.get()) != 1) {
            fail_ssl("cannot trust the client CA");
        }
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | (require_client_cert ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
                           nullptr);
        // Resumed sessions keep the certificate of the handshake that made
        // them; a context id lets OpenSSL resume them at all.
        static const unsigned char id[] = "tarsek-testbed";
        SSL_CTX_set_session_id_context(ctx.get(), id, sizeof id - 1);
    }
    return ctx;
}

std::string peer_common_name(SSL* ssl)
{
    const CertPtr peer(SSL_get1_peer_certificate(ssl));
    if (!peer) {
        return {};
    }
    std::array<char, 256> name{};
    const int size = X509_NAME_get_text_by_NID(X509_get_subject_name(peer.get()), NID_commonName, name.data(),
                                               static_cast<int>(name.size()));
    return size > 0 ? std::string(name.data(), static_cast<std::size_t>(size)) : std::string();
}

// Made once and never freed: a server still running during static
// destruction (one held in a static, say) keeps using it.
const BIO_METHOD* string_sink_method()
{
    static BIO_METHOD* const method = [] {
        OpenSslPtr<BIO_METHOD, BIO_meth_free> m(
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tarsek testbed sink"));
        if (!m || BIO_meth_set_write(m.get(), sink_write) != 1 || BIO_meth_set_ctrl(m.get(), sink_ctrl) != 1 ||
            BIO_meth_set_create(m.get(), sink_create) != 1) {
            fail_ssl("cannot make the output BIO method");
        }
        return m.release();
    }();
    return method;
}

} // namespace tarsek::testbed::detail
