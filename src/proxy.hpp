// The proxy() setting read once, when it is set: which scheme, host and
// port the address names, and the login in it, kept apart so that it goes
// to the proxy alone; and how a failure on the way through a proxy is told.
#ifndef TARSEK_SRC_PROXY_HPP
#define TARSEK_SRC_PROXY_HPP

#include "tarsek/curl.hpp"

#include <string>
#include <string_view>

namespace tarsek::detail {

// Reads `url` into `to` (url, user, password): the refusal it earns, none
// when it may be used. "" is no proxy at all. Throws std::bad_alloc.
Refusal read_proxy(const std::string& url, ProxySetting& to);

// What a hop's failure `words` (libcurl's, for `code`) become when a proxy
// may have been on the way: a text that names the proxy, or `words` as they
// are. `connect_status` is the proxy's answer to a CONNECT (0: none) and
// `proxy_verify` the check of an https proxy's certificate (0: passed or
// none).
std::string proxy_failure(const ProxySetting& proxy, CURLcode code, std::string_view words, long connect_status,
                          long proxy_verify) noexcept;

// Whether the hop's failure was the proxy's refusal (of a tunnel, a SOCKS
// request, or its certificate's check), which no retry undoes.
bool refused_by_proxy(CURLcode code, long connect_status, long proxy_verify) noexcept;

} // namespace tarsek::detail

#endif // TARSEK_SRC_PROXY_HPP
