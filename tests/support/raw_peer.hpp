// A loopback TCP peer that speaks no protocol of its own, for what the test
// server cannot do: it records exactly the bytes a client sent (even a
// request head the server would refuse as bad HTTP), answers with fixed
// bytes, and may then hold the connection open instead of closing it.
// Connections are served one at a time; every wait is bounded, and
// destroying the peer stops it at once.
#ifndef TARSEK_TESTS_RAW_PEER_HPP
#define TARSEK_TESTS_RAW_PEER_HPP

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tarsek::testbed {

class RawPeer {
public:
    enum class Read {
        head,        // until the blank line that ends a request head
        first_bytes, // whatever arrives first (a TLS ClientHello has no blank line)
    };
    enum class After {
        close, // close once the answer is sent
        hold,  // keep the connection open until the client closes it
    };

    RawPeer(std::string answer, Read read, After after) : answer_(std::move(answer)), read_(read), after_(after)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) != 0 ||
            ::pipe2(wake_, O_CLOEXEC) != 0) {
            close_all();
            throw std::runtime_error("RawPeer: cannot listen on loopback");
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    ~RawPeer()
    {
        const char byte = 1;
        (void)!::write(wake_[1], &byte, 1);
        thread_.join();
        close_all();
    }

    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    std::string url(std::string_view scheme, std::string_view path = "/") const
    {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }

    // Connections accepted so far.
    std::size_t connections() const
    {
        const std::lock_guard lock(mutex_);
        return connections_;
    }

    // What each connection sent before the answer, in order; recorded
    // before the answer goes out.
    std::vector<std::string> received() const
    {
        const std::lock_guard lock(mutex_);
        return received_;
    }

private:
    // Long enough for any client here, short enough that a test that went
    // wrong still ends.
    static constexpr int wait_ms = 10000;
    static constexpr std::size_t max_head = std::size_t{1} << 20;

    // True when `fd` is readable; false on stop or after `ms`.
    bool readable(int fd, int ms) const
    {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        const int ready = ::poll(fds, 2, ms);
        return ready > 0 && fds[1].revents == 0 && fds[0].revents != 0;
    }

    void serve()
    {
        while (readable(listener_, -1)) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            {
                const std::lock_guard lock(mutex_);
                ++connections_;
            }
            serve_one(fd);
            ::close(fd);
        }
    }

    void serve_one(int fd)
    {
        std::string in;
        char buffer[65536];
        while (in.size() < max_head && readable(fd, wait_ms)) {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                break;
            }
            in.append(buffer, static_cast<std::size_t>(got));
            if (read_ == Read::first_bytes || in.find("\r\n\r\n") != std::string::npos) {
                break;
            }
        }
        {
            const std::lock_guard lock(mutex_);
            received_.push_back(in);
        }
        for (std::size_t sent = 0; sent < answer_.size();) {
            const ssize_t put = ::send(fd, answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
            if (put <= 0) {
                return;
            }
            sent += static_cast<std::size_t>(put);
        }
        // Closing with unread input would send a reset that can wipe the
        // answer from the client's buffer: end our side, then read until
        // the client closes too (or a bound runs out).
        if (after_ == After::close) {
            ::shutdown(fd, SHUT_WR);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        while (std::chrono::steady_clock::now() < deadline && readable(fd, wait_ms)) {
            if (::recv(fd, buffer, sizeof buffer, 0) <= 0) {
                break;
            }
        }
    }

    void close_all()
    {
        for (int* fd : {&listener_, &wake_[0], &wake_[1]}) {
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        }
    }

    std::string answer_;
    Read read_;
    After after_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::size_t connections_ = 0;
    std::vector<std::string> received_;
    std::thread thread_; // last: starts once everything above exists
};

} // namespace tarsek::testbed

#endif
