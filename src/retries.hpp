// The retry rules: which ends of a try are tried again, and how long to wait
// before the next, each a pure function of what the try ended with.
#ifndef TARSEK_SRC_RETRIES_HPP
#define TARSEK_SRC_RETRIES_HPP

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string_view>

namespace tarsek::detail {

// How one try of a request ended, as the rules see it.
struct TryEnd {
    CURLcode code = CURLE_OK;
    long status = 0;           // the final answer's status; 0 when none came
    std::string_view method;   // the request's own method, as its first hop sent it
    bool connected = false;    // a connection was made: a byte of the request may have gone out
    bool own_stop = false;     // the client ended it itself: a limit, the caller's sink, progress function or cancel
    bool body_reached = false; // the caller's stream sink has taken bytes
};

// Whether the try is tried again: a failure before connecting, for every
// method; for GET, HEAD, PUT, DELETE and OPTIONS also a connection that
// broke or sent nothing, and a final answer of 429, 502, 503 or 504. Never a
// failed TLS check, a stop of the client's own, or a stream whose sink has
// bytes.
bool retryable(const TryEnd& end) noexcept;

// The wait before retry `k` (1 for the first): `unit` (in [0, 1)) of the
// window min(30 s, base × 2^(k-1)), "full jitter".
std::chrono::milliseconds jittered_wait(long k, std::int64_t base_ms, double unit) noexcept;

// A Retry-After value, delay-seconds or an HTTP date, as the wait it asks
// for from `now`, at most 60 s; nothing when it cannot be read.
std::optional<std::chrono::milliseconds> retry_after(std::string_view value, std::time_t now) noexcept;

} // namespace tarsek::detail

#endif // TARSEK_SRC_RETRIES_HPP
