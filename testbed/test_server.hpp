// An in-process HTTP/1.1 server for tests and benchmarks, sized to the
// client: one HTTPS port and, optionally, one plain-HTTP port on 127.0.0.1,
// answered from fixed routes with Reply values that may carry faults,
// delays, stalls, cuts and paced reads or writes. One request per
// connection, or request after request with Options::keep_alive. Every
// request head is recorded exactly as it arrived, before any parsing, so a
// malformed head is recorded too; a body sized by Content-Length is read
// (and recorded) before the answer, after a 100 Continue when the request
// has Expect: 100-continue.
//
// One thread accepts; each connection gets a thread of its own. Destroying
// the server stops it promptly, even with connections stalled, held, paced
// or in a delay.
#ifndef TARSEK_TESTBED_TEST_SERVER_HPP
#define TARSEK_TESTBED_TEST_SERVER_HPP

#include "fd.hpp"
#include "test_ca.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarsek::testbed {

using HeaderLines = std::vector<std::pair<std::string, std::string>>;

// One request, as it came before it was answered.
struct Request {
    // The bytes as received: the request head up to and including its blank
    // line (or what came before the peer stopped, when no whole head came),
    // or the start of a ClientHello that a handshake fault answered.
    std::string raw;
    // The body, as many bytes as Content-Length said, unless
    // Options::record_bodies is off; body_size counts them either way. Less
    // than Content-Length when the peer stopped sending or the route stopped
    // reading (Reply::with_body_stop).
    std::string body;
    std::size_t body_size = 0;
    // Read from `raw` without judging it: request line split at blanks,
    // header lines split at their first colon, values trimmed of blanks.
    std::string method; // "GET"; empty when raw holds no request line
    std::string target; // "/path?query", as sent
    std::string version;
    HeaderLines headers;    // in order, names as sent
    bool tls = false;       // arrived on the HTTPS port
    std::string alpn;       // the protocols the client offered over ALPN ("h2,http/1.1"); empty: none, or plain http
    std::string clientcert; // the subject CN of the client's certificate (Options::client_ca_pem); empty: none
    std::string peer;       // the address the connection came from: "127.0.0.1", or a proxy's own
    // 1-based id, unique for the server's life; the same for every request
    // of a keep-alive connection.
    std::size_t connection = 0;

    // Values of every header named `name` (case-insensitively), in order.
    std::vector<std::string> header_values(std::string_view name) const;
};

// A latch between a test and the connections that read a request body
// (Reply::with_body_gate): each waits at it until the test opens it. Share
// it as a std::shared_ptr between the test and its route.
class Gate {
public:
    Gate(); // throws std::runtime_error when it cannot make its eventfd
    ~Gate() = default;
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    // Lets every connection through, those waiting and those to come.
    void open();
    // Waits until `count` connections have come to the gate (whether it is
    // open or not); false when `timeout` passes first.
    bool await_reached(std::chrono::milliseconds timeout, std::size_t count = 1) const;

    // The server's side: a connection has come; readable once open.
    void reach();
    int fd() const { return event_.get(); }

private:
    Fd event_;
    mutable std::mutex mutex_;
    mutable std::condition_variable reached_changed_;
    std::size_t reached_ = 0;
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
        stall_mid_body,      // full Content-Length, only `bound` body bytes, then hold until the peer closes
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
    // After the head, the body (as framed) goes out `trickle` bytes at a
    // time with `trickle_interval` before each piece; 0: all at once.
    std::size_t trickle = 0;
    std::chrono::milliseconds trickle_interval{0};
    // Send Connection: close and end the connection after this answer, even
    // on a keep-alive server.
    bool close = false;
    // Append the route's arrival number to `body`: the first request whose
    // head came for the route gets body + "1", the next body + "2", ...
    // (counted from the route() call).
    bool numbered_body = false;

    // How the request body (Content-Length framing) is read before the
    // answer, for upload tests. With a small Options::receive_buffer the
    // pauses reach the client; see TestServer::in_flight_bound().
    enum class Intake {
        whole, // as fast as it comes
        gate,  // `intake_bytes`, then wait at `gate` until it opens, then the rest
        stop,  // `intake_bytes`, then no more: record, hold until the peer closes, never answer
        slow,  // at most `intake_bytes` per read, `intake_interval` after each
    };
    Intake intake = Intake::whole;
    std::size_t intake_bytes = 0;
    std::chrono::milliseconds intake_interval{0};
    std::shared_ptr<Gate> gate;

    static Reply ok(std::string body);
    static Reply status_with(int status, std::string body);
    static Reply redirect(std::string location, std::string body, int status = 302);
    static Reply chunked(std::string body, std::vector<std::string> trailers = {});
    static Reply close_delimited(std::string body);
    static Reply truncated(std::string body, std::size_t sent);
    // Head with the full Content-Length and `sent` body bytes, then silence
    // with the connection held until the peer closes.
    static Reply stall_after(std::string body, std::size_t sent);
    // 200 with body prefix + arrival number: "prefix1", "prefix2", ...
    static Reply numbered(std::string prefix);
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
    Reply with_trickle(std::size_t bytes, std::chrono::milliseconds interval) &&;
    Reply with_close() &&;
    // Upload pacing: see Intake. The pause comes after min(`after`, body
    // size) bytes; as much as 64 KiB more may already sit in the server's
    // buffer, read along with the head.
    Reply with_body_gate(std::size_t after, std::shared_ptr<Gate> gate) &&;
    Reply with_body_stop(std::size_t after) &&;
    Reply with_slow_body(std::size_t bytes, std::chrono::milliseconds interval) &&;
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
        // Keep the body bytes in Request::body; off, only body_size counts
        // them (large uploads).
        bool record_bodies = true;
        // Serve request after request on a connection (HTTP/1.1 persistent
        // connections) instead of one, with Connection: close, per
        // connection. The connection still ends after a request that asks
        // for it (Connection: close, HTTP/1.0), a Reply::with_close() or
        // close-delimited answer, a fault, a malformed head, or a body not
        // framed by Content-Length (411).
        bool keep_alive = false;
        // SO_RCVBUF for accepted connections, set before listen() so that
        // the window it implies is the one offered; 0: the kernel's, which
        // grows to megabytes. Small values make upload pacing reach the
        // client quickly.
        int receive_buffer = 0;
        // Ask each client for a certificate signed by the CA in this PEM
        // (Request::clientcert names the one presented); one that fails
        // the check ends the handshake, and with require_client_cert so
        // does none. Empty: none is asked for.
        std::string client_ca_pem;
        bool require_client_cert = false;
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
    // included); replaces an earlier route for the same path, and restarts
    // its arrival numbers. Other targets get 404 "not found\n".
    void route(std::string path, Reply reply);
    // The same with answers in turn: the first request for `path` gets the
    // first reply, the next the second, and once past the end each gets the
    // last ("503, 503, 200"), or with `cycle` the first again ("200, 200,
    // 503, 200, 200, 503, ..."). Throws std::invalid_argument for none.
    void script(std::string path, std::vector<Reply> replies, bool cycle = false);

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

    // The most body bytes a client can have handed to its kernel beyond
    // what the server has read: this server's receive buffer and read-ahead
    // plus the largest send buffer the kernel gives a socket
    // (net.ipv4.tcp_wmem). An upload of more than pause point + this + the
    // client's own buffer (libcurl's upload buffer, 64 KiB by default) is
    // sure to block the client while the server pauses.
    std::size_t in_flight_bound() const;

    // TCP connections accepted since start or clear_records().
    std::size_t connections() const;
    // Every request recorded since start or clear_records(), in arrival
    // order. A request is recorded once its body has been read (or has
    // stopped coming) and before its answer goes out; a connection that ends
    // before sending a byte leaves none.
    std::vector<Request> requests() const;
    // Requests since start or clear_records(), recorded or not.
    std::size_t request_count() const;
    // Waits until request_count() reaches `count`; false when `timeout`
    // passes first.
    bool await_requests(std::size_t count, std::chrono::milliseconds timeout) const;
    // The most requests this server had in hand at one time (a request
    // counts from when it is recorded until the first byte of its answer
    // goes out, its delay included), and the most connections it had open
    // at one time, since start or clear_records().
    std::size_t most_at_once() const;
    std::size_t most_connections_at_once() const;
    // Forgets the requests and zeroes connections(); connection ids keep
    // counting, so they stay unique.
    void clear_records();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace tarsek::testbed

#endif // TARSEK_TESTBED_TEST_SERVER_HPP
