// An in-process HTTP/1.1 server for tests and benchmarks, sized to the
// client: one HTTPS port and, optionally, one plain-HTTP port on 127.0.0.1,
// one request per connection, answered from fixed routes with Reply values
// that may carry faults, delays, stalls and cuts. Every connection's request
// bytes are recorded exactly as they arrived, before any parsing, so a
// malformed head is recorded too.
//
// One thread accepts; each connection gets a thread of its own. Destroying
// the server stops it promptly, even with connections stalled, held or in a
// delay.
#ifndef TARSEK_TESTBED_TEST_SERVER_HPP
#define TARSEK_TESTBED_TEST_SERVER_HPP

#include "test_ca.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarsek::testbed {

using HeaderLines = std::vector<std::pair<std::string, std::string>>;

// What one connection sent before it was answered.
struct Request {
    // The bytes as received: the request head up to and including its blank
    // line (or what came before the peer stopped, when no whole head came),
    // or the start of a ClientHello that a handshake fault answered.
    std::string raw;
    // Read from `raw` without judging it: request line split at blanks,
    // header lines split at their first colon, values trimmed of blanks.
    std::string method; // "GET"; empty when raw holds no request line
    std::string target; // "/path?query", as sent
    std::string version;
    HeaderLines headers;        // in order, names as sent
    bool tls = false;           // arrived on the HTTPS port
    std::size_t connection = 0; // 1-based id, unique for the server's life

    // Values of every header named `name` (case-insensitively), in order.
    std::vector<std::string> header_values(std::string_view name) const;
};

// One answer. Build it with a factory; the fields are open for the rare
// test that combines them.
struct Reply {
    enum class Framing {
        length,  // Content-Length
        chunked, // Transfer-Encoding: chunked, the body in chunks of `chunk` bytes, then `trailers`
        close,   // no length: the body ends when the connection closes
    };
    enum class Fault {
        none,
        truncate,            // full Content-Length, only `bound` body bytes, then close
        stall,               // answer nothing; hold the connection until the peer closes
        close_without_reply, // close without sending a byte
        raw,                 // send `raw` verbatim instead of an answer, then close
        raw_then_hold,       // send `raw` verbatim, then hold until the peer closes
        endless_trailers,    // a chunked body, then trailer lines until the peer closes or `bound` bytes
        endless_interim,     // 103 Early Hints answers until the peer closes or `bound` bytes
    };

    int status = 200;
    HeaderLines headers; // sent in order, repeated names kept
    std::string body;
    Framing framing = Framing::length;
    std::vector<std::string> trailers; // "Name: value" lines after the last chunk
    std::size_t chunk = 0;             // body bytes per chunk, the last one shorter; 0: one chunk
    // Wait this long after reading the request, before answering (or before
    // the fault). Ends early when the server stops.
    std::chrono::milliseconds delay{0};
    Fault fault = Fault::none;
    std::size_t bound = 0;
    std::string raw;

    static Reply ok(std::string body);
    static Reply status_with(int status, std::string body);
    static Reply redirect(std::string location, std::string body, int status = 302);
    static Reply chunked(std::string body, std::vector<std::string> trailers = {});
    static Reply close_delimited(std::string body);
    static Reply truncated(std::string body, std::size_t sent);
    static Reply stalled();
    static Reply empty();
    static Reply raw_bytes(std::string bytes);
    static Reply raw_then_hold(std::string bytes);
    static Reply endless_trailers(std::string body, std::size_t bound);
    static Reply endless_interim(std::size_t bound);

    // Chainable additions: Reply::ok("x").with_header("Set-Cookie", "a=1").with_delay(50ms).
    Reply with_header(std::string name, std::string value) &&;
    Reply with_delay(std::chrono::milliseconds wait) &&;
    Reply with_chunks_of(std::size_t bytes) &&;
};

enum class Scheme { http, https };
std::ostream& operator<<(std::ostream& out, Scheme scheme);

class TestServer {
public:
    struct Options {
        // Certificate (chain) and key for the HTTPS port; empty: one from
        // test_ca() for localhost and 127.0.0.1.
        Credentials credentials;
        std::uint16_t https_port = 0; // 0: any free port
        std::uint16_t http_port = 0;  // 0: any free port
        bool plain_http = true;       // open the plain-HTTP port at all
        // Keep every request for requests(). Long benchmarks turn this off,
        // since the record only grows; request_count() still counts.
        bool record_requests = true;
    };

    // What the HTTPS port does with a ClientHello.
    enum class Handshake {
        complete,     // the TLS handshake (the default)
        cut,          // read its start, then close: a handshake cut off
        answer_plain, // read its start (recorded), answer clear text, close
    };

    // Listening on its ports when it returns; throws std::runtime_error on
    // failure (bad credentials, port taken, ...).
    TestServer();
    explicit TestServer(Options options);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::uint16_t https_port() const;
    std::uint16_t http_port() const;                          // 0 without the plain-HTTP port
    std::string https_url(std::string_view path = "/") const; // "https://127.0.0.1:PORT/path"
    std::string http_url(std::string_view path = "/") const;
    std::string url(Scheme scheme, std::string_view path = "/") const;

    // The answer for requests whose target is exactly `path` (query
    // included); replaces an earlier route for the same path. Other targets
    // get 404 "not found\n".
    void route(std::string path, Reply reply);

    // From now on, what HTTPS connections do instead of (or before) the
    // request; `plain` is what answer_plain sends.
    void set_handshake(Handshake how, std::string plain = {});

    // Holds the answers of the next `count` requests until all of them have
    // arrived, then sends them one at a time: in `order` (positions in
    // arrival order; empty means arrival order), each once the one before
    // has been sent and its connection has ended. When they are not all in
    // within `timeout`, every held connection closes without an answer and
    // held_all() stays false, which fails the test that asked. Answered
    // last-first, the driver's fetches finish in reverse: only so does its
    // end-to-end test tell start order from the order they finish in.
    void hold(std::size_t count, std::chrono::milliseconds timeout, std::vector<std::size_t> order = {});
    // Whether the last hold() saw all its requests arrive in time.
    bool held_all() const;

    // TCP connections accepted since start or clear_records().
    std::size_t connections() const;
    // Every request recorded since start or clear_records(), in arrival
    // order. A request is recorded before its answer goes out; a connection
    // that ends before sending a byte leaves none.
    std::vector<Request> requests() const;
    // Requests since start or clear_records(), recorded or not.
    std::size_t request_count() const;
    // Waits until request_count() reaches `count`; false when `timeout`
    // passes first.
    bool await_requests(std::size_t count, std::chrono::milliseconds timeout) const;
    // Forgets the requests and zeroes connections(); connection ids keep
    // counting, so they stay unique.
    void clear_records();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace tarsek::testbed

#endif // TARSEK_TESTBED_TEST_SERVER_HPP
