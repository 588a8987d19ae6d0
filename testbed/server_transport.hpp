// The bytes of one accepted test-server connection, plain or TLS. The socket
// is non-blocking and every wait polls it together with the server's wake-up
// pipe, so a stop ends any wait at once.
//
// TLS reads come straight from the socket, but OpenSSL writes its records
// into a string (a sink BIO) that is then sent here. That way every write to
// the socket carries MSG_NOSIGNAL: a peer that goes away mid-body cannot
// raise SIGPIPE, and the process's SIGPIPE disposition is left alone for the
// code under test. Large bodies go out in 1 MiB send() calls as a bonus.
#ifndef TARSEK_TESTBED_SERVER_TRANSPORT_HPP
#define TARSEK_TESTBED_SERVER_TRANSPORT_HPP

#include "fd.hpp"
#include "openssl.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarsek::testbed::detail {

class Transport {
public:
    // TLS when `tls` is set (call handshake() first). Waits also
    // watch `wake_fd`, and everything gives up once `stopping` is set.
    Transport(Fd fd, SSL_CTX* tls, int wake_fd, const std::atomic<bool>& stopping);
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;
    ~Transport() = default;

    bool stopping() const { return stopping_.load(std::memory_order_relaxed); }

    bool handshake();
    // The protocols the peer offered over ALPN in its handshake, as
    // "h2,http/1.1"; empty when it offered none.
    const std::string& offered_alpn() const { return alpn_; }
    // The subject CN of the client's certificate; empty: none, or plain.
    [[nodiscard]] std::string client_common_name() const;
    // Reads the first bytes the peer sends (the start of a ClientHello on
    // the HTTPS port) into `in`, without any TLS; false when none came.
    bool read_plain(std::string& in);

    // Appends what arrives, at most `max` bytes, to `in`: >0 bytes read, 0
    // orderly end, -1 error or stop.
    long read_into(std::string& in, std::size_t max = SIZE_MAX);
    // Reads and drops until the peer closes or the server stops.
    void drop_until_closed();
    // Reads nothing more, and waits until the peer closes (or resets) the
    // connection or the server stops. A peer whose unsent data is stuck
    // behind a full window may not get its close through; the server's stop
    // still ends the wait.
    void ignore_until_closed() const;
    // Waits until `fd` is readable; false when the server stops first.
    bool await_readable(int fd) const;
    bool write_all(std::string_view data);
    // Sleeps for `duration`; false when the server stops first.
    bool pause(std::chrono::milliseconds duration) const;
    // An orderly close: close_notify on TLS, FIN, then a lingering close.
    void finish();

private:
    bool wait(short events, int timeout_ms = -1) const;
    long read_some(char* data, std::size_t size);
    bool send_raw(const char* data, std::size_t size);
    bool flush_tls();
    template <class Op>
    int ssl_call(Op op);

    Fd fd_;
    SSL_CTX* tls_;
    std::string alpn_;
    int wake_fd_;
    const std::atomic<bool>& stopping_;
    SslPtr ssl_;          // declared after fd_: freed before the socket closes
    std::string tls_out_; // TLS output not yet sent
    bool broken_ = false; // no close_notify: a fatal error or a failed send
    std::vector<char> buffer_;
};

} // namespace tarsek::testbed::detail

#endif // TARSEK_TESTBED_SERVER_TRANSPORT_HPP
