#include "server_transport.hpp"
#include "server_tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

namespace tarsek::testbed::detail {
namespace {

// Large writes keep syscalls and SSL_write calls few on big bodies; OpenSSL
// cuts them into 16 KiB records itself.
constexpr std::size_t kWriteChunk = std::size_t{1} << 20;
constexpr std::size_t kReadChunk = std::size_t{64} << 10;

int remaining_ms(std::chrono::steady_clock::time_point deadline)
{
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
}

} // namespace

Transport::Transport(Fd fd, SSL_CTX* tls, int wake_fd, const std::atomic<bool>& stopping)
    : fd_(std::move(fd)), tls_(tls), wake_fd_(wake_fd), stopping_(stopping), buffer_(kReadChunk)
{
}

// True when the socket is ready for `events` (or has an error or EOF to
// report); false when the server stops or `timeout_ms` (if not -1) runs out.
bool Transport::wait(short events, int timeout_ms) const
{
    pollfd fds[2] = {{fd_.get(), events, 0}, {wake_fd_, POLLIN, 0}};
    for (;;) {
        int r = ::poll(fds, 2, timeout_ms);
        if (r < 0) {
            if (errno == EINTR) {
                continue; // a restarted timeout may run a little long
            }
            return false;
        }
        if (r == 0 || fds[1].revents != 0) {
            return false;
        }
        if (fds[0].revents != 0) {
            return true;
        }
    }
}

bool Transport::pause(std::chrono::milliseconds duration) const
{
    const auto deadline = std::chrono::steady_clock::now() + duration;
    for (;;) {
        const int left = remaining_ms(deadline);
        if (left <= 0) {
            return true;
        }
        pollfd wake = {wake_fd_, POLLIN, 0};
        int r = ::poll(&wake, 1, left);
        if (r > 0 || (r < 0 && errno != EINTR)) {
            return false;
        }
    }
}

bool Transport::send_raw(const char* data, std::size_t size)
{
    while (size > 0) {
        if (stopping()) {
            return false;
        }
        ssize_t r = ::send(fd_.get(), data, std::min(size, kWriteChunk), MSG_NOSIGNAL);
        if (r >= 0) {
            data += r;
            size -= static_cast<std::size_t>(r);
        } else if (errno != EINTR && ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait(POLLOUT))) {
            return false;
        }
    }
    return true;
}

// Sends whatever OpenSSL has written so far.
bool Transport::flush_tls()
{
    if (tls_out_.empty()) {
        return true;
    }
    if (!send_raw(tls_out_.data(), tls_out_.size())) {
        broken_ = true;
        return false;
    }
    tls_out_.clear();
    return true;
}

// Runs one OpenSSL call, sends what it wrote and waits as it asks. Returns
// the call's positive result, 0 for close_notify from the peer, or -1 to
// give up (error or stop).
template <class Op>
int Transport::ssl_call(Op op)
{
    for (;;) {
        ERR_clear_error();
        int r = op();
        int error = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), r);
        if (!flush_tls()) {
            return -1;
        }
        switch (error) {
        case SSL_ERROR_NONE: return r;
        case SSL_ERROR_ZERO_RETURN: return 0;
        case SSL_ERROR_WANT_READ:
            if (!wait(POLLIN)) {
                return -1;
            }
            break;
        default:
            // Also SSL_ERROR_WANT_WRITE, which the sink BIO never causes:
            // giving up beats spinning on it.
            broken_ = true;
            return -1;
        }
    }
}

bool Transport::handshake()
{
    ssl_.reset(SSL_new(tls_));
    if (!ssl_) {
        return false;
    }
    BIO* rbio = BIO_new_socket(fd_.get(), BIO_NOCLOSE);
    BIO* wbio = BIO_new(string_sink_method());
    if (rbio == nullptr || wbio == nullptr) {
        BIO_free(rbio);
        BIO_free(wbio);
        return false;
    }
    BIO_set_data(wbio, &tls_out_);
    SSL_set_app_data(ssl_.get(), &alpn_); // select_alpn() notes the offer there
    SSL_set_bio(ssl_.get(), rbio, wbio);  // ssl_ owns both now
    SSL_set_accept_state(ssl_.get());
    return ssl_call([this] { return SSL_do_handshake(ssl_.get()); }) == 1;
}

std::string Transport::client_common_name() const
{
    return ssl_ ? peer_common_name(ssl_.get()) : std::string();
}

bool Transport::read_plain(std::string& in)
{
    if (!wait(POLLIN)) {
        return false;
    }
    const ssize_t r = ::recv(fd_.get(), buffer_.data(), buffer_.size(), 0);
    if (r <= 0) {
        return false;
    }
    in.append(buffer_.data(), static_cast<std::size_t>(r));
    return true;
}

long Transport::read_some(char* data, std::size_t size)
{
    if (stopping()) {
        return -1;
    }
    if (ssl_) {
        const int n = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
        return ssl_call([&] { return SSL_read(ssl_.get(), data, n); });
    }
    for (;;) {
        ssize_t r = ::recv(fd_.get(), data, size, 0);
        if (r >= 0) {
            return static_cast<long>(r);
        }
        if (errno == EINTR) {
            continue;
        }
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait(POLLIN)) {
            return -1;
        }
    }
}

long Transport::read_into(std::string& in, std::size_t max)
{
    long r = read_some(buffer_.data(), std::min(buffer_.size(), max));
    if (r > 0) {
        in.append(buffer_.data(), static_cast<std::size_t>(r));
    }
    return r;
}

void Transport::drop_until_closed()
{
    while (read_some(buffer_.data(), buffer_.size()) > 0) {
    }
}

void Transport::ignore_until_closed() const
{
    (void)wait(POLLRDHUP);
}

bool Transport::await_readable(int fd) const
{
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    for (;;) {
        const int r = ::poll(fds, 2, -1);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        return r > 0 && fds[1].revents == 0 && fds[0].revents != 0;
    }
}

bool Transport::write_all(std::string_view data)
{
    if (!ssl_) {
        return send_raw(data.data(), data.size());
    }
    while (!data.empty()) {
        if (stopping()) {
            return false;
        }
        const int chunk = static_cast<int>(std::min(data.size(), kWriteChunk));
        int r = ssl_call([&] { return SSL_write(ssl_.get(), data.data(), chunk); });
        if (r <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(r));
    }
    return true;
}

// Closing a socket with unread input makes the kernel send a reset, which
// can wipe our last answer from the peer's buffer before it is read (a
// client still sending a refused request, say). So read and drop input
// until the peer closes too, for at most two seconds.
void Transport::finish()
{
    if (ssl_ && !broken_) {
        // Sends our close_notify; the peer's is not awaited.
        ERR_clear_error();
        (void)SSL_shutdown(ssl_.get());
        (void)flush_tls();
    }
    if (::shutdown(fd_.get(), SHUT_WR) != 0) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        const int left = remaining_ms(deadline);
        if (left <= 0 || !wait(POLLIN, left)) {
            return;
        }
        ssize_t r = ::recv(fd_.get(), buffer_.data(), buffer_.size(), MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            return;
        }
    }
}

} // namespace tarsek::testbed::detail
