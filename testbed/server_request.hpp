// Reading requests off a test-server connection: heads, parsed without
// judging them, and bodies framed by Content-Length, read as the route's
// Reply::Intake says. Bytes that arrive beyond one request are kept for the
// next, so pipelined requests on a keep-alive connection are read in turn.
#ifndef TARSEK_TESTBED_SERVER_REQUEST_HPP
#define TARSEK_TESTBED_SERVER_REQUEST_HPP

#include "server_transport.hpp"
#include "test_server.hpp"

#include <cstddef>
#include <string>

namespace tarsek::testbed::detail {

// Fills the parsed fields from req.raw; raw stays what arrived.
void parse(Request& req);

// What the head says of a body.
struct BodyFraming {
    enum class Kind {
        none,        // no body
        length,      // Content-Length: `length`
        unsupported, // Transfer-Encoding (chunked or other): answered 411
        bad,         // a Content-Length that is not one decimal number: answered 400
    };
    Kind kind = Kind::none;
    std::size_t length = 0;
};
BodyFraming body_framing(const Request& req);

// Whether the request lets the connection carry another one: HTTP/1.1
// without Connection: close.
bool allows_keep_alive(const Request& req);

class RequestReader {
public:
    explicit RequestReader(Transport& transport) : transport_(transport) {}

    enum class Head {
        none,    // the peer ended (or the server stopped) before a byte came
        whole,   // up to and including the blank line
        partial, // the peer ended first, or the head outgrew its limit
    };
    Head read_head(std::string& raw);

    enum class Body {
        whole,   // all `length` bytes
        cut,     // the peer stopped sending, or the server stopped
        stopped, // Intake::stop reached its point
    };
    // Reads a body of `length` bytes into req.body (when `keep` is set) and
    // req.body_size, pausing as `reply` asks.
    Body read_body(Request& req, std::size_t length, const Reply& reply, bool keep);

private:
    // Moves up to `max` body bytes into `into`: first what came along with
    // the head, then from the connection. As Transport::read_into.
    long take(std::string& into, std::size_t max);
    // Reads until req.body_size reaches `target`; false when cut.
    bool read_to(Request& req, std::size_t target, const Reply& reply, bool keep);

    Transport& transport_;
    std::string pending_;
};

} // namespace tarsek::testbed::detail

#endif // TARSEK_TESTBED_SERVER_REQUEST_HPP
