// An in-process HTTP/1.1 server for tests and benchmarks: one HTTPS port and,
// optionally, one plain-HTTP port on loopback, fixed routes or a handler for
// answers, scripted faults (truncated body, stall, empty reply, raw bytes,
// handshake cut off) and a record of every request exactly as it arrived.
//
// One thread accepts; each connection gets its own thread and may carry
// several requests in sequence (keep-alive, pipelining too) until the peer
// closes. Every normal answer has Content-Length; HEAD gets the head only.
// Request bodies with Content-Length are read and dropped; a chunked one is
// not parsed, so its answer closes the connection. Malformed requests get
// 400 (431 for a head over 1 MiB) and a close. Destroying the server stops
// it promptly, even with connections stalled or in a delay.
#ifndef TARSEK_TESTBED_TEST_SERVER_HPP
#define TARSEK_TESTBED_TEST_SERVER_HPP

#include "test_ca.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarsek::testbed {

// One HTTP request as the server received it.
struct Request {
    std::string raw;     // request line, header lines and the blank line, CRLFs included
    std::string method;  // "GET"
    std::string target;  // "/path?query", as sent
    std::string version; // "HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers; // in order, names as sent
    bool tls = false;                                         // arrived on the HTTPS port
    std::size_t connection = 0; // 1-based id of its connection, unique for the server's life

    // Values of every header whose name matches `name` case-insensitively,
    // in order, without surrounding blanks.
    std::vector<std::string> header_values(std::string_view name) const;
};

struct Reply {
    // The reason phrase follows from the status (see reason_phrase()).
    int status = 200;
    // Extra header lines, e.g. {"Location", "/target"}. The server adds
    // Content-Length itself, so do not put one here (Fault::raw sends
    // anything else). A "Connection: close" here closes after the answer.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Wait this long after reading the request, before answering (or before
    // the fault). Ends early when the server stops.
    std::chrono::milliseconds delay{0};
    enum class Fault {
        none,
        truncate,            // full Content-Length, only `truncate_after` body bytes, then close
        stall,               // answer nothing; hold the connection until the peer closes or the server stops
        close_without_reply, // close without sending a byte (an empty reply)
        raw,                 // send `raw` verbatim instead of an answer, then close
    } fault = Fault::none;
    std::size_t truncate_after = 0;
    std::string raw;

    static Reply ok(std::string body);
    static Reply status_with(int status, std::string body);
    static Reply redirect(std::string location, std::string body, int status = 302);
};

// "OK", "Found", "Not Found", ...; "Unknown" for codes it does not know.
std::string_view reason_phrase(int status);

// Called on the connection's thread, possibly on several threads at once, so
// it must be thread-safe. It may call the server's own methods. An exception
// becomes a 500 answer whose body is the exception's text.
using Handler = std::function<Reply(const Request&)>;

class TestServer {
public:
    struct Options {
        Credentials credentials;           // certificate (chain) and key for the HTTPS port; required
        std::string address = "127.0.0.1"; // an IPv4 or IPv6 literal
        std::uint16_t https_port = 0;      // 0: ephemeral
        std::uint16_t http_port = 0;       // 0: ephemeral
        bool plain_http = true;            // open the plain-HTTP port at all
        // Keep every request for requests(). Long benchmarks may turn this
        // off (or call clear_records()), since the record only grows.
        bool record_requests = true;
    };

    // Listening on both ports when it returns; throws std::runtime_error on
    // failure (bad credentials, port taken, ...).
    explicit TestServer(Options options);
    // Stops promptly: ends delays and stalls, closes every connection and
    // joins every thread.
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::uint16_t https_port() const;
    std::uint16_t http_port() const;                          // 0 without the plain-HTTP port
    std::string https_url(std::string_view path = "/") const; // "https://127.0.0.1:PORT/path"
    std::string http_url(std::string_view path = "/") const;

    // A fixed answer for requests whose target is exactly `path` (query
    // included). Replaces an earlier route for the same path; connections
    // already sending the old answer finish it. The body is shared, never
    // copied per request.
    void route(std::string path, Reply reply);
    // Answers targets without a route; an empty handler restores the default,
    // 404 "not found\n".
    void set_handler(Handler handler);
    // HTTPS connections accepted while on read the start of the ClientHello
    // and close: a TLS handshake cut off.
    void set_close_during_handshake(bool on);

    // TCP connections accepted on both ports since start or clear_records().
    std::size_t connections() const;
    // Every request received since start or clear_records(), in arrival
    // order (none with Options::record_requests off). A request is recorded
    // before its answer is sent, and a connection is counted when the server
    // accepts it, which can trail the client's connect() a little.
    std::vector<Request> requests() const;
    // Forgets the requests and zeroes connections(). Connection ids in
    // Request::connection keep counting, so they stay unique.
    void clear_records();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace tarsek::testbed

#endif
