// Real proxies for the client's proxy tests, each a Debian program in a
// process of its own on a loopback port: tinyproxy (HTTP, with CONNECT and
// a Basic login) and microsocks (SOCKS5, with a user and password), and an
// https proxy made of tinyproxy behind socat's TLS. Each makes its onward
// connections from kProxiedFrom, so that a test server tells a request that
// came through a proxy (Request::peer) from one that came direct.
#ifndef TARSEK_TESTBED_PROXIES_HPP
#define TARSEK_TESTBED_PROXIES_HPP

#include "helpers.hpp"
#include "listening_program.hpp"
#include "test_ca.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarsek::testbed {

inline constexpr const char* kProxiedFrom = "127.0.0.2";

class Proxy {
public:
    enum class Kind {
        http,   // tinyproxy
        https,  // tinyproxy behind a TLS front, whose certificate test_ca() signs for 127.0.0.1
        socks5, // microsocks
    };
    struct Options {
        Kind kind = Kind::http;
        // A login the proxy asks for; tinyproxy takes letters and digits
        // alone. Empty user: none.
        std::string user;
        std::string password;
        // tinyproxy: CONNECT only to these ports; empty: to any.
        std::vector<std::uint16_t> connect_ports;
    };

    // Accepting connections when it returns. Throws std::runtime_error when
    // a program is missing or does not start.
    explicit Proxy(const Options& options);
    ~Proxy();
    Proxy(const Proxy&) = delete;
    Proxy& operator=(const Proxy&) = delete;
    Proxy(Proxy&&) = delete;
    Proxy& operator=(Proxy&&) = delete;

    // Whether the programs a kind needs are installed; the skip message
    // when not.
    static std::optional<std::string> missing(Kind kind);

    // "http://127.0.0.1:PORT" (https, socks5), with `scheme` in place of
    // the kind's own when given, and `login` ("user:pass", as it is) before
    // the host when given.
    [[nodiscard]] std::string url(std::string_view login = "", std::string_view scheme = "") const;
    [[nodiscard]] std::uint16_t port() const;
    // What tinyproxy has logged: each request line it read, CONNECT ones
    // included.
    [[nodiscard]] std::string log() const;

private:
    Kind kind_;
    TempDir dir_{"tarsek-proxy"};
    std::unique_ptr<ListeningProgram> proxy_;
    std::unique_ptr<ListeningProgram> front_; // https: socat's TLS before tinyproxy
};

} // namespace tarsek::testbed

#endif // TARSEK_TESTBED_PROXIES_HPP
