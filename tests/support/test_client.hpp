// A small client for checking a test server on the wire, byte for byte.
#ifndef TARSEK_TESTBED_TEST_CLIENT_HPP
#define TARSEK_TESTBED_TEST_CLIENT_HPP

#include "openssl_helpers.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarsek::testbed {

// Drives a test server from a blocking loopback socket, with or without TLS, and shows what came
// back down to how the connection ended. Received bytes pass through fill() into one buffer, in_,
// and the reading methods take from that buffer before asking for more, so bytes of a pipelined
// answer wait there for the next call. Each fill() also notes how it ended, which last_end()
// reports. TLS writes run under a guard that keeps SIGPIPE from the process.
inline CertPtr read_cert(const std::string& pem)
{
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return CertPtr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// The client's own writes may hit a connection the server has closed; keep
// the resulting SIGPIPE (directed at this thread) from killing the test, and
// swallow it. The server is never started with SIGPIPE blocked, so a
// SIGPIPE from its threads would still end the process.
class SigpipeGuard {
public:
    SigpipeGuard()
    {
        sigemptyset(&set_);
        sigaddset(&set_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set_, &old_);
    }
    // The pending signal has to be taken before the old mask returns, since unblocking SIGPIPE
    // first would deliver it. The zero timeout keeps sigtimedwait from blocking.
    ~SigpipeGuard()
    {
        sigset_t pending;
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) == 1) {
            timespec zero{};
            sigtimedwait(&set_, nullptr, &zero);
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t set_;
    sigset_t old_;
};

enum class End { data, eof, timeout, error };

struct Response {
    // Stays 0 until a head is parsed; if only an interim answer arrived, it holds that 1xx code.
    int status = 0;
    std::string status_line;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool complete = false; // the head and all Content-Length bytes arrived

    // Returns the first match, or an empty string when there is none, so an absent header and an
    // empty one look alike. Sizes are compared first because strncasecmp looks at no more than
    // name.size() characters and would accept a mere prefix.
    std::string header(std::string_view name) const
    {
        for (const auto& [key, value] : headers)
            if (key.size() == name.size() && strncasecmp(key.c_str(), name.data(), name.size()) == 0)
                return value;
        return {};
    }
};

// A blocking HTTP/1.1 client over a raw socket, optionally TLS with the
// server checked against a trusted CA and a host name. Reads give up after
// the receive timeout (10 s unless set).
class Client {
public:
    explicit Client(std::uint16_t port) { connect_to(port); }

    Client(std::uint16_t port, const std::string& trusted_ca_pem, const std::string& host = "localhost")
    {
        if (!connect_to(port))
            return;
        ctx_.reset(SSL_CTX_new(TLS_client_method()));
        // A peer that closes without a TLS close_notify then reads as End::eof rather than
        // End::error.
        SSL_CTX_set_options(ctx_.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
        CertPtr ca = read_cert(trusted_ca_pem);
        // The store takes its own reference, so the local handle may be released at the end of the
        // constructor.
        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_.get()), ca.get());
        ssl_.reset(SSL_new(ctx_.get()));
        SSL_set_verify(ssl_.get(), SSL_VERIFY_PEER, nullptr);
        in6_addr address; // big enough for either family
        // An IP literal is matched against the certificate's IP addresses and sent without SNI,
        // which carries host names only. The TCP connection goes to loopback whatever the host
        // says.
        if (inet_pton(AF_INET, host.c_str(), &address) == 1 || inet_pton(AF_INET6, host.c_str(), &address) == 1) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), host.c_str());
        } else {
            SSL_set_tlsext_host_name(ssl_.get(), host.c_str());
            SSL_set1_host(ssl_.get(), host.c_str());
        }
        SSL_set_fd(ssl_.get(), fd_);
        SigpipeGuard guard;
        connected_ = SSL_connect(ssl_.get()) == 1;
        // Read after a failed handshake too, so a test can see why the certificate was rejected.
        verify_result_ = SSL_get_verify_result(ssl_.get());
        ERR_clear_error();
    }

    ~Client()
    {
        // SSL_set_fd leaves the descriptor with the caller, so freeing the session does not close
        // it and the destructor must.
        ssl_.reset();
        if (fd_ >= 0)
            ::close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }
    long verify_result() const { return verify_result_; }
    End last_end() const { return last_end_; }

    void set_timeout(std::chrono::milliseconds timeout)
    {
        // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. A
        // zero timeout means reads wait without limit.
        timeval tv{static_cast<time_t>(timeout.count() / 1000),
                   static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }

    bool send(std::string_view data)
    {
        // MSG_NOSIGNAL covers only the plain socket; SSL_write has no such flag and needs the
        // guard.
        SigpipeGuard guard;
        while (!data.empty()) {
            long n = ssl_ ? SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size()))
                          : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    Response get(std::string_view target)
    {
        send("GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
        return read_response();
    }

    // One response; interim 1xx answers are skipped. Without Content-Length
    // the body runs to the end of the connection.
    Response read_response(bool head_only = false)
    {
        Response response;
        for (;;) {
            std::size_t end;
            // Searches what is already buffered before reading. If the connection ends or times
            // out first, the partial head stays in in_ and the response is returned with complete
            // false.
            while ((end = in_.find("\r\n\r\n")) == std::string::npos)
                if (fill() != End::data)
                    return response;
            std::istringstream head(in_.substr(0, end));
            in_.erase(0, end + 4);
            std::string line;
            std::getline(head, line);
            response.status_line = line.substr(0, line.size() - 1);
            // In "HTTP/1.1 200 OK" the code is the three characters from offset 9.
            response.status = std::stoi(response.status_line.substr(9, 3));
            // Drops the headers of an interim answer parsed in an earlier round.
            response.headers.clear();
            while (std::getline(head, line)) {
                // The last header line has no CR, because the head was cut just before the
                // CRLFCRLF.
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                std::size_t colon = line.find(':');
                std::size_t start = line.find_first_not_of(' ', colon + 1);
                response.headers.emplace_back(line.substr(0, colon),
                                              start == std::string::npos ? "" : line.substr(start));
            }
            if (response.status >= 200)
                break;
        }
        // An answer to HEAD may announce a Content-Length with no body behind it; waiting for
        // those bytes would run into the timeout.
        if (head_only) {
            response.complete = true;
            return response;
        }
        std::string length = response.header("Content-Length");
        if (length.empty()) {
            while (fill() == End::data) {
            }
            response.body = std::move(in_);
            in_.clear();
            // With no announced length, only an orderly close proves the body whole; a timeout or
            // reset does not.
            response.complete = last_end_ == End::eof;
            return response;
        }
        const std::size_t size = std::stoull(length);
        while (in_.size() < size && fill() == End::data) {
        }
        response.body = in_.substr(0, size);
        // Removes just this body: with length 5 and "helloHTTP/1.1 ..." buffered, the next
        // response stays for the next call.
        in_.erase(0, response.body.size());
        response.complete = response.body.size() == size;
        return response;
    }

    // Everything until the connection ends or a read times out.
    std::string read_to_end()
    {
        while (fill() == End::data) {
        }
        return std::exchange(in_, {});
    }

    // Reads at least `size` bytes (fewer if the connection ends).
    std::string read_at_least(std::size_t size)
    {
        while (in_.size() < size && fill() == End::data) {
        }
        // Returns a copy of the whole buffer, possibly more than `size`, and consumes nothing, so
        // a later read sees the same bytes again.
        return in_;
    }

    // Closes with a reset, as a client that crashes would.
    void abort()
    {
        // Lingering with a zero timeout makes close() drop unsent data and send RST instead of
        // FIN.
        linger hard{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ssl_.reset();
        ::close(fd_);
        // Keeps the destructor from closing a descriptor number that may since have been reused.
        fd_ = -1;
    }

private:
    bool connect_to(std::uint16_t port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        // Set before any TLS handshake, so a silent server cannot hang the constructor either.
        set_timeout(std::chrono::seconds(10));
        return connected_;
    }

    End fill()
    {
        char buffer[64 * 1024];
        if (ssl_) {
            int n = SSL_read(ssl_.get(), buffer, sizeof buffer);
            if (n > 0) {
                in_.append(buffer, static_cast<std::size_t>(n));
                return last_end_ = End::data;
            }
            // Must come before ERR_clear_error(), because SSL_get_error also looks at the thread's
            // error queue.
            int error = SSL_get_error(ssl_.get(), n);
            ERR_clear_error();
            if (error == SSL_ERROR_ZERO_RETURN)
                return last_end_ = End::eof;
            // On this blocking socket a receive timeout surfaces as a read to be retried.
            if (error == SSL_ERROR_WANT_READ)
                return last_end_ = End::timeout;
            return last_end_ = End::error;
        }
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n > 0) {
            in_.append(buffer, static_cast<std::size_t>(n));
            return last_end_ = End::data;
        }
        if (n == 0)
            return last_end_ = End::eof;
        return last_end_ = (errno == EAGAIN || errno == EWOULDBLOCK) ? End::timeout : End::error;
    }

    int fd_ = -1;
    SslCtxPtr ctx_;
    SslPtr ssl_;
    bool connected_ = false;
    long verify_result_ = X509_V_OK;
    End last_end_ = End::data;
    std::string in_;
};

} // namespace tarsek::testbed

#endif
