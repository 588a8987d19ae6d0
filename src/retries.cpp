/*
 * Judges whether a finished try may be repeated and works out the wait before the next one.
 * retryable() looks at how the try ended, jittered_wait() computes a random share of a growing
 * window, and retry_after() turns a server's header value into a wait. They share no state beyond
 * the two constant caps, and the current time and the random number are passed in.
 */
#include "retries.hpp"

#include <algorithm>
#include <charconv>
#include <string>

namespace tarsek::detail {
namespace {

constexpr std::chrono::milliseconds most_backoff{30'000};
constexpr std::chrono::milliseconds most_retry_after{60'000};

bool idempotent(std::string_view method) noexcept
{
    return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" || method == "OPTIONS";
}

} // namespace

bool retryable(const TryEnd& end) noexcept
{
    // Comes before the code and status, so neither can bring back such a try.
    if (end.own_stop || end.body_reached) {
        return false;
    }
    switch (end.code) {
    // Nothing of the request went out, whatever its method.
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT: return true;
    // A timeout before connecting is retried for every method, a later one for none, not even GET.
    case CURLE_OPERATION_TIMEDOUT: return !end.connected;
    // Gone after the request went out: the server may have acted on it.
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE: return idempotent(end.method);
    case CURLE_OK: break;
    default: return false;
    }
    const long s = end.status;
    return (s == 429 || s == 502 || s == 503 || s == 504) && idempotent(end.method);
}

std::chrono::milliseconds jittered_wait(long k, std::int64_t base_ms, double unit) noexcept
{
    // The window doubles from the base up to the cap; no shift overflows.
    std::int64_t window = std::max<std::int64_t>(base_ms, 0);
    // Base 1000 and k = 3 give a window of 4000, so `unit` 0.5 waits 2000 ms. Doubling stops once
    // the window reaches 30000, which keeps it small however large k is.
    for (long i = 1; i < k && window < most_backoff.count(); ++i) {
        window *= 2;
    }
    window = std::min<std::int64_t>(window, most_backoff.count());
    const double scaled = std::clamp(unit, 0.0, 1.0) * static_cast<double>(window);
    return std::chrono::milliseconds(static_cast<std::int64_t>(scaled));
}

std::optional<std::chrono::milliseconds> retry_after(std::string_view value, std::time_t now) noexcept
{
    const std::size_t begin = value.find_first_not_of(" \t");
    if (begin == std::string_view::npos) {
        return std::nullopt;
    }
    value = value.substr(begin, value.find_last_not_of(" \t") - begin + 1);
    std::int64_t seconds = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (error == std::errc() && end == value.data() + value.size()) {
        if (seconds < 0) {
            return std::nullopt;
        }
    } else if (error == std::errc::result_out_of_range && end == value.data() + value.size()) {
        // A number too large for 64 bits lies far past the cap, so it earns the longest wait
        // instead of being tried as a date.
        return most_retry_after;
    } else {
        // An HTTP date, in any of the three forms curl_getdate() reads.
        try {
            const std::time_t when = curl_getdate(std::string(value).c_str(), nullptr);
            if (when == -1) {
                return std::nullopt;
            }
            // A date already past means no wait, not a negative one.
            seconds = std::max<std::int64_t>(0, static_cast<std::int64_t>(when) - static_cast<std::int64_t>(now));
        } catch (...) {
            return std::nullopt;
        }
    }
    const std::int64_t most_seconds = most_retry_after.count() / 1000;
    // Capping before multiplying keeps the product from overflowing: "120" gives 60000 ms.
    return std::chrono::milliseconds(std::min(seconds, most_seconds) * 1000);
}

} // namespace tarsek::detail
