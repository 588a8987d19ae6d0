// One request as an operation asks for it: the method, the address, the body
// to send, if any, and where the answer's body goes.
#ifndef TARSEK_SRC_CALL_HPP
#define TARSEK_SRC_CALL_HPP

#include "bodies.hpp"
#include "sinks.hpp"

#include <string>
#include <string_view>

namespace tarsek::detail {

struct Call {
    std::string_view method;    // as sent: "GET", "HEAD", "POST", "DELETE", ...
    const std::string& url;     // as given
    BodySource* body = nullptr; // null: no body
    std::string_view type;      // Content-Type of the body; empty: none of ours
    Sink& sink;
};

} // namespace tarsek::detail

#endif // TARSEK_SRC_CALL_HPP
