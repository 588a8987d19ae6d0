// The client's operations: construction and moves, the requests, each of
// which names its method, body and sink, and perform(), which runs one of
// them on this thread through the transfer's hop steps (transfer.cpp).
#include "tarsek/curl.hpp"
#include "call.hpp"
#include "file_stamp.hpp"
#include "form_body.hpp"
#include "text.hpp"
#include "transfer.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

namespace tarsek {
namespace {

// The caller gets a copy and the object keeps its own. When memory is too
// short for the copy, the buffer itself is handed over: the caller still
// gets every byte, and the request still throws nothing.
std::string copy_or_hand_over(std::string& body) noexcept
{
    try {
        return body;
    } catch (...) {
        return std::move(body);
    }
}

// The exception of the caller's own that ended a request, thrown again once
// its fields are filled.
void rethrow(const std::exception_ptr& thrown)
{
    if (thrown) {
        std::rethrow_exception(thrown);
    }
}

} // namespace

Curl::Curl(Curl&& other) noexcept
{
    *this = std::move(other);
}

// Every field but the running handle goes over, and the source is left as a
// new object: the settings as one value, so that no setting can be left
// behind. A request running on either object owns both as they are, so the
// move then does nothing.
Curl& Curl::operator=(Curl&& other) noexcept
{
    if (this != &other && !running && !other.running) {
        rescode = std::exchange(other.rescode, CURLE_OK);
        httpstatus = std::exchange(other.httpstatus, 0);
        responseheaders = std::exchange(other.responseheaders, {});
        errortext = std::exchange(other.errortext, {});
        lasturl = std::exchange(other.lasturl, {});
        body = std::exchange(other.body, {});
        bodybytes = std::exchange(other.bodybytes, 0);
        attempts = std::exchange(other.attempts, 0);
        settings = std::exchange(other.settings, {});
        // The kept handle first: this object's old one, which may have
        // joined its old cookie store, goes before that store does.
        kept = std::move(other.kept);
        keptmulti = std::move(other.keptmulti);
        cookiestore = std::exchange(other.cookiestore, {});
        keptca = std::exchange(other.keptca, {});
    }
    return *this;
}

namespace {

// How long a wait for the network may last before the loop looks again:
// libcurl's own timers make it shorter when they must. A progress function
// is told at least once a second.
constexpr int poll_ms = 1000;
constexpr int progress_poll_ms = 500;

// Runs one hop of `transfer` on `easy` in `multi`: libcurl's result, or
// nothing when cancel() came first (the hop is then ended).
std::optional<CURLcode> run_hop(CURLM* multi, CURL* easy, detail::Transfer& transfer) noexcept
{
    if (const CURLMcode added = curl_multi_add_handle(multi, easy); added != CURLM_OK) {
        return CURLE_OUT_OF_MEMORY;
    }
    const int wait_ms = transfer.reports_progress() ? progress_poll_ms : poll_ms;
    std::optional<CURLcode> result;
    for (;;) {
        int still = 0;
        if (curl_multi_perform(multi, &still) != CURLM_OK) {
            result = CURLE_OUT_OF_MEMORY;
            break;
        }
        int left = 0;
        if (const CURLMsg* message = curl_multi_info_read(multi, &left);
            message != nullptr && message->msg == CURLMSG_DONE) {
            result = message->data.result;
            break;
        }
        if (transfer.cancel_point().requested()) {
            break;
        }
        curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }
    curl_multi_remove_handle(multi, easy);
    return result;
}

// Waits `wait` before a retry; false when cancel() came first.
bool wait_before_retry(CURLM* multi, std::chrono::milliseconds wait, detail::Transfer& transfer) noexcept
{
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!transfer.cancel_point().requested()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return true;
        }
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min<std::int64_t>(left.count(), poll_ms)), nullptr);
    }
    return false;
}

} // namespace

// A request of this object runs on this thread, on a multi handle of its own
// that cancel() can wake: libcurl's own curl_easy_perform is such a loop,
// over a multi handle it makes for the easy handle.
std::exception_ptr Curl::perform(const detail::Call& call) noexcept
{
    detail::Transfer transfer(*this, call);
    if (transfer.begin()) {
        // One handle for every hop and try of the request, so that a hop to
        // the same origin reuses the connection; kept from request to
        // request, with the multi handle that holds the connections, only
        // with keepalive().
        detail::Handle fresh;
        detail::Multi fresh_multi;
        if (!settings.keepalive) {
            fresh.reset(curl_easy_init());
            fresh_multi.reset(curl_multi_init());
        } else {
            if (!kept) {
                kept.reset(curl_easy_init());
            }
            if (!keptmulti) {
                keptmulti.reset(curl_multi_init());
            }
        }
        CURL* const easy = settings.keepalive ? kept.get() : fresh.get();
        CURLM* const multi = settings.keepalive ? keptmulti.get() : fresh_multi.get();
        if (multi == nullptr) {
            transfer.stop(CURLE_FAILED_INIT, "no libcurl multi handle could be made");
        } else {
            if (settings.keepalive) {
                transfer.watch_ca(keptca);
            }
            run(transfer, easy, multi);
        }
        // A kept handle points at none of the request's buffers, lines and
        // callbacks once they are gone; its connections and caches stay.
        if (easy != nullptr && easy == kept.get()) {
            curl_easy_reset(easy);
        }
    }
    transfer.end();
    return transfer.thrown();
}

void Curl::run(detail::Transfer& transfer, CURL* easy, CURLM* multi) noexcept
{
    cancelpoint.arm(multi);
    for (;;) {
        bool cancelled = false;
        while (transfer.start_hop(easy)) {
            const std::optional<CURLcode> code = run_hop(multi, easy, transfer);
            if (!code) {
                cancelled = true;
                break;
            }
            if (!transfer.finish_hop(*code)) {
                break;
            }
            curl_easy_reset(easy);
        }
        // The handle is reset only for another hop or try: perform() resets
        // a kept one once the request has ended, and a fresh one goes.
        if (cancelled) {
            transfer.stop(CURLE_ABORTED_BY_CALLBACK, "the request was cancelled");
            break;
        }
        const std::optional<std::chrono::milliseconds> wait = transfer.retry_wait();
        if (!wait) {
            break;
        }
        if (!wait_before_retry(multi, *wait, transfer)) {
            transfer.stop(CURLE_ABORTED_BY_CALLBACK, "the request was cancelled");
            break;
        }
        curl_easy_reset(easy);
        if (!transfer.restart()) {
            break;
        }
    }
    cancelpoint.disarm();
}

void Curl::cancel() noexcept
{
    cancelpoint.cancel();
}

namespace detail {

void CancelPoint::arm(CURLM* multi, std::atomic<bool>* notice) noexcept
{
    const std::lock_guard lock(mutex_);
    multi_ = multi;
    notice_ = notice;
    requested_.store(false, std::memory_order_release);
}

void CancelPoint::disarm() noexcept
{
    const std::lock_guard lock(mutex_);
    multi_ = nullptr;
    notice_ = nullptr;
    requested_.store(false, std::memory_order_release);
}

void CancelPoint::cancel() noexcept
{
    const std::lock_guard lock(mutex_);
    if (multi_ != nullptr) {
        requested_.store(true, std::memory_order_release);
        if (notice_ != nullptr) {
            notice_->store(true, std::memory_order_release);
        }
        curl_multi_wakeup(multi_);
    }
}

} // namespace detail

void Curl::after_request() noexcept
{
    if (!settings.keepalive) {
        kept.reset();
        keptmulti.reset();
        keptca.clear();
    }
    retired = {};
}

std::string Curl::get(const std::string& url)
{
    return request("GET", url);
}

std::int64_t Curl::stream(const std::string& url, const std::function<bool(std::string_view)>& sink)
{
    detail::StreamSink to(sink);
    const std::exception_ptr thrown = perform({"GET", url, nullptr, {}, to});
    if (to.thrown()) {
        std::rethrow_exception(to.thrown());
    }
    rethrow(thrown);
    return to.taken();
}

std::int64_t Curl::download(const std::string& url, const std::string& path)
{
    detail::FileSink to(path);
    rethrow(perform({"GET", url, nullptr, {}, to}));
    return to.delivered(rescode == CURLE_OK);
}

std::string Curl::post(const std::string& url, std::string_view body, const std::string& type)
{
    return request("POST", url, body, type);
}

std::string Curl::put(const std::string& url, std::string_view body, const std::string& type)
{
    return request("PUT", url, body, type);
}

std::string Curl::patch(const std::string& url, std::string_view body, const std::string& type)
{
    return request("PATCH", url, body, type);
}

std::string Curl::head(const std::string& url)
{
    return request("HEAD", url);
}

std::string Curl::request(const std::string& method, const std::string& url, std::string_view body,
                          const std::string& type)
{
    detail::MemoryBody source(body);
    detail::MemorySink to(this->body);
    rethrow(perform({method, url, detail::sends_body(method, body) ? &source : nullptr, type, to}));
    return to.taken() > 0 ? copy_or_hand_over(this->body) : std::string();
}

std::string Curl::post(const std::string& url, const Form& form)
{
    return request("POST", url, form);
}

std::string Curl::request(const std::string& method, const std::string& url, const Form& form)
{
    detail::FormBody source(form);
    detail::MemorySink to(body);
    rethrow(perform({method, url, &source, {}, to}));
    return to.taken() > 0 ? copy_or_hand_over(body) : std::string();
}

std::string Curl::upload(const std::string& url, const std::string& path, const std::string& method,
                         const std::string& type)
{
    detail::FileBody source(path);
    detail::MemorySink to(body);
    rethrow(perform({method, url, &source, type, to}));
    return to.taken() > 0 ? copy_or_hand_over(body) : std::string();
}

} // namespace tarsek
