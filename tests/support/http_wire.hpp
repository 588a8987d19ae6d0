// The HTTP/1.1 wire forms the test server reads and writes: request heads in,
// answer heads out. Pure functions, no I/O.
#ifndef TARSEK_TESTBED_HTTP_WIRE_HPP
#define TARSEK_TESTBED_HTTP_WIRE_HPP

#include "test_server.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarsek::testbed::detail {

bool iequals(std::string_view a, std::string_view b);

// Whether a comma-separated header value (like Connection's) holds `token`.
bool has_token(std::string_view list, std::string_view token);

// Fills method, target, version and headers from req.raw, a head ending in
// the blank line; false when it is not a well-formed HTTP/1.x request.
bool parse_head(Request& req);

// Whether the connection stays open after answering `req`, as far as the
// request's version and Connection headers go.
bool keeps_alive(const Request& req);

// Parses Content-Length values; false for anything but one decimal number
// (repeats allowed when they agree). `out` is left alone without values.
bool content_length(const std::vector<std::string>& values, std::uint64_t& out);

// The status line and header lines of `reply`'s answer, Content-Length
// included, up to the blank line. A "Connection: close" among the reply's
// headers clears `keep`; without a Connection header of its own, one is
// added when `keep` is false.
std::string answer_head(const Reply& reply, bool& keep);

// A whole answer refusing a request with `status`, announcing the close.
std::string refusal(int status);

} // namespace tarsek::testbed::detail

#endif
