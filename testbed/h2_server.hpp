// An HTTP/2 server for the few tests that need one: Debian's nghttpd
// (package nghttp2-server) in a process of its own, speaking TLS with a
// certificate from test_ca() on a free port of 127.0.0.1 and serving the
// files a test puts in its document root. It runs with -v, so its log
// shows every frame and the header fields of every request. nghttpd
// refuses a request whose header block passes 64 KiB (nghttp2's default)
// with RST_STREAM REFUSED_STREAM.
#ifndef TARSEK_TESTBED_H2_SERVER_HPP
#define TARSEK_TESTBED_H2_SERVER_HPP

#include "child_process.hpp"
#include "helpers.hpp"
#include "listening_program.hpp"
#include "test_ca.hpp"
#include "test_server.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarsek::testbed {

class H2Server {
public:
    struct Options {
        // Certificate and key; empty: one from test_ca() for localhost and
        // 127.0.0.1.
        Credentials credentials;
        // "name: value" trailer fields after every body (nghttpd --trailer).
        std::vector<std::string> trailers;
    };

    // Accepting connections when it returns. Throws std::runtime_error when
    // nghttpd is missing or does not start (with what it said).
    H2Server();
    explicit H2Server(const Options& options);
    // Kills nghttpd by its PID.
    ~H2Server();
    H2Server(const H2Server&) = delete;
    H2Server& operator=(const H2Server&) = delete;

    // The nghttpd program, when installed (in PATH or /usr/sbin).
    static std::optional<std::string> program();

    std::uint16_t port() const;
    std::string url(std::string_view path = "/") const; // "https://127.0.0.1:PORT/path"

    // Writes `bytes` as the file at `path` ("/dir/name" or "dir/name")
    // under the document root, making directories on the way; it is served
    // from then on. Throws std::invalid_argument for a path with "..".
    void put(std::string_view path, std::string_view bytes) const;

    // Everything nghttpd has printed so far, stderr included.
    std::string log() const;
    // Waits until the log holds `text`; false when `timeout` passes first.
    bool await_log(std::string_view text, std::chrono::milliseconds timeout) const;
    // The header fields nghttpd logged as received, every stream's in
    // order, pseudo-header fields (":path") included, names as logged
    // (lower case in HTTP/2).
    HeaderLines request_headers() const;

private:
    TempDir dir_; // keys and log, beside (not in) the document root
    std::string docroot_;
    std::unique_ptr<ListeningProgram> child_;
};

} // namespace tarsek::testbed

#endif // TARSEK_TESTBED_H2_SERVER_HPP
