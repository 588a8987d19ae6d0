// The client's cookie store around each request: made and filled from the
// cookie file before it connects, and written back to the file once it has
// ended, when it changed. libcurl's cookie engine keeps the cookies
// themselves, in a share handle that every handle of the client's joins.
#ifndef TARSEK_SRC_COOKIES_HPP
#define TARSEK_SRC_COOKIES_HPP

#include "tarsek/curl.hpp"

#include <string>

namespace tarsek::detail {

// Empties the store now or, while a request of the client runs, once it
// has ended.
void empty_cookies(CookieStore& store, bool running) noexcept;

// Before a request with cookies on: the store made, the cookie file (when
// one is set and due) read into it, and its directory checked. CURLE_OK, or
// the code the request fails with and `why`.
CURLcode open_cookies(CookieStore& store, const Settings& settings, std::string& why) noexcept;

// After a request: a clear left for its end done, and the store written to
// the cookie file when it differs from what the file holds. CURLE_OK, or
// CURLE_WRITE_ERROR and `why`.
CURLcode close_cookies(CookieStore& store, const Settings& settings, std::string& why) noexcept;

} // namespace tarsek::detail

#endif // TARSEK_SRC_COOKIES_HPP
