// The rules a redirect hop is held to: which scheme an address names, whose
// origin it is, which answers are followed, what becomes of the method, and
// from all of them which hop comes next.
#ifndef TARSEK_SRC_HOPS_HPP
#define TARSEK_SRC_HOPS_HPP

#include <curl/curl.h>

#include <memory>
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

// An address as libcurl parses it.
struct UrlCleanup {
    void operator()(CURLU* parsed) const noexcept { curl_url_cleanup(parsed); }
};
using ParsedUrl = std::unique_ptr<CURLU, UrlCleanup>;
// Null when libcurl cannot parse it (or memory is short).
ParsedUrl parse(const std::string& url);
Origin origin_of(CURLU& parsed);

// `location` resolved against `base`, as libcurl resolves it when it
// follows; empty when it cannot be read. The first form leaves `base`
// holding what it returns.
std::string resolve(CURLU& base, const std::string& location);
std::string resolve(const std::string& base, const std::string& location);

// The common Location, an absolute path ("/next?page=2") of printable ASCII
// with no dot segment and no empty query or fragment, put after the origin
// of `printed`, an address as libcurl prints it (CURLINFO_EFFECTIVE_URL):
// what resolve() gives for it, without libcurl parsing both addresses
// again. Empty for any other Location, which resolve() then reads.
std::string resolve_path(std::string_view printed, std::string_view location);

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

// The request as the redirect rules see it at the end of one hop's head.
struct HopState {
    const Origin& first_origin; // of the address the caller gave; read only while origin_bound
    const std::string& url;     // this hop's address
    std::string_view method;    // this hop's method
    bool origin_bound =
        true;               // this hop carried what goes to the first origin alone (header() lines, client certificate)
    bool was_https = false; // this hop or an earlier one was https
    long followed = 0;      // redirects followed before this hop
    long most = 0;          // followredirects(); <= 0: none
    // This hop's address as libcurl printed it; empty when unknown.
    std::string_view printed;
    // This hop's address parsed, carried from hop to hop, or null: parsed
    // only when a Location needs resolve(), which leaves it holding the
    // next hop's address; emptied when the next hop came another way.
    ParsedUrl* parsed = nullptr;
};

// What follows a hop whose final answer had `status` and, when `location`
// is not null, that Location.
struct NextHop {
    enum class Kind {
        final,   // the answer is the request's own: its body is kept
        follow,  // the next hop: `url`, `method`, and whether the body and what is bound to the first origin go along
        refused, // a redirect the rules do not follow: the answer stays, and the request fails with `code`
    };
    Kind kind = Kind::final;
    std::string url;
    std::string_view method;
    bool keeps_body = true;
    bool origin_bound = true;
    CURLcode code = CURLE_OK;
    std::string reason;
};
NextHop next_hop(long status, const std::string* location, const HopState& hop) noexcept;

} // namespace tarsek::detail

#endif // TARSEK_SRC_HOPS_HPP
