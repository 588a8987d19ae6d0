// The rules a redirect hop is held to: which scheme an address names, whose
// origin it is, which answers are followed and what becomes of the method.
#ifndef TARSEK_SRC_HOPS_HPP
#define TARSEK_SRC_HOPS_HPP

#include <string>
#include <string_view>

namespace tarsek::detail {

enum class Scheme { http, https, other, none };

// The scheme `url` starts with: none when it does not start with one and
// "://" (libcurl would guess plain http).
Scheme scheme_of(std::string_view url) noexcept;

// Scheme, host (lower case) and port, the scheme's default port made
// explicit; empty when libcurl cannot parse the address.
struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
    bool operator==(const Origin& other) const
    {
        return scheme == other.scheme && host == other.host && port == other.port;
    }
};
Origin origin_of(const std::string& url);

// `location` resolved against `base`, as libcurl resolves it when it
// follows; empty when it cannot be read.
std::string resolve(const std::string& base, const std::string& location);

// 301, 302, 303, 307 and 308: the answers followed, when they carry a
// Location.
bool is_followed_status(long status) noexcept;

// What a method becomes after a redirect with `status`, as browsers do:
// whether the next hop keeps the body, and its method.
struct NextMethod {
    std::string_view method;
    bool keeps_body;
};
NextMethod method_after(long status, std::string_view method) noexcept;

} // namespace tarsek::detail

#endif // TARSEK_SRC_HOPS_HPP
