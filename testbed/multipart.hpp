// Reading a multipart/form-data body as a server must, strictly: the
// boundary from the Content-Type, then each part's delimiter, header lines
// and bytes, every CRLF where RFC 7578 and RFC 2046 put it, and the closing
// delimiter last. Anything else is named in `error`.
#ifndef TARSEK_TESTBED_MULTIPART_HPP
#define TARSEK_TESTBED_MULTIPART_HPP

#include "test_server.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tarsek::testbed {

struct FormPart {
    std::string disposition;             // the Content-Disposition value, as sent
    std::string name;                    // its name="...", as sent (escapes kept)
    std::optional<std::string> filename; // its filename="...", when there is one
    std::optional<std::string> type;     // the part's Content-Type, when there is one
    std::string bytes;
};

struct Multipart {
    std::vector<FormPart> parts;
    std::string error; // empty: the body is well formed
};

// The parts of `request`'s body, which must be whole (its Content-Length)
// and typed multipart/form-data with a boundary.
Multipart read_multipart(const Request& request);

} // namespace tarsek::testbed

#endif // TARSEK_TESTBED_MULTIPART_HPP
