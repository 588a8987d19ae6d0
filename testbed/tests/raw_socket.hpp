// A bare TCP client for the test bed's checks where the exact bytes on the
// wire matter, or where a sender must be seen to block.
#ifndef TARSEK_TESTBED_TESTS_RAW_SOCKET_HPP
#define TARSEK_TESTBED_TESTS_RAW_SOCKET_HPP

#include "fd.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarsek::testbed {

// A plain TCP connection to 127.0.0.1:port; every read gives up after 10 s.
class Socket {
public:
    explicit Socket(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = fd_.ok() && ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    bool connected() const { return connected_; }
    bool send(std::string_view data)
    {
        return ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
    }
    // Sends what the kernel takes at once, until it takes no more or all of
    // `data` is out; the bytes sent.
    std::size_t send_until_blocked(std::string_view data)
    {
        std::size_t sent = 0;
        while (sent < data.size()) {
            const ssize_t n = ::send(fd_.get(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) {
                break;
            }
            sent += static_cast<std::size_t>(n);
        }
        return sent;
    }
    // Whether room to send opens up within `limit`.
    bool writable(std::chrono::milliseconds limit) const
    {
        pollfd ready{fd_.get(), POLLOUT, 0};
        return ::poll(&ready, 1, static_cast<int>(limit.count())) > 0;
    }
    // Whether bytes (or the end) arrive within `limit`.
    bool readable(std::chrono::milliseconds limit) const
    {
        pollfd ready{fd_.get(), POLLIN, 0};
        return ::poll(&ready, 1, static_cast<int>(limit.count())) > 0;
    }
    // Everything until `marker` has come (or the server closes, or 10 s pass
    // without a byte); empty `marker`: until the server closes.
    std::string read_until(std::string_view marker)
    {
        std::string in;
        char buffer[65536];
        while ((marker.empty() || in.find(marker) == std::string::npos) && readable(std::chrono::seconds(10))) {
            const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            in.append(buffer, static_cast<std::size_t>(n));
        }
        return in;
    }
    std::string read_to_end() { return read_until({}); }
    void close() { fd_.reset(); }

private:
    Fd fd_;
    bool connected_ = false;
};

// Sends `request` on a fresh connection and reads until the server closes.
inline std::string exchange(std::uint16_t port, std::string_view request)
{
    Socket socket(port);
    EXPECT_TRUE(socket.connected());
    socket.send(request);
    return socket.read_to_end();
}

} // namespace tarsek::testbed

#endif // TARSEK_TESTBED_TESTS_RAW_SOCKET_HPP
