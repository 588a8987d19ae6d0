#include "tarsek/curl.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <utility>

namespace tarsek {

namespace {

// Receives each chunk of the response body and appends it to the string that
// get() registered. Returning less than it was given ends the transfer with
// CURLE_WRITE_ERROR; that is how an out-of-memory failure is reported,
// because no exception may unwind through libcurl's C frames.
std::size_t WriteCallback(char* data, std::size_t size, std::size_t count, void* target) noexcept
{
    auto* out = static_cast<std::string*>(target);
    const std::size_t length = size * count;
    try {
        out->append(data, length);
    } catch (...) {
        return 0;
    }
    return length;
}

struct HandleCleanup {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using HandlePtr = std::unique_ptr<CURL, HandleCleanup>;

// libcurl's process-wide set-up runs implicitly with the first easy handle.
// Only builds that report CURL_VERSION_THREADSAFE make that safe when several
// threads create their first handles at once (as the driver does); for any
// other build it is done here, once, before the first handle.
void ensure_global_init()
{
    static std::once_flag once;
    std::call_once(once, [] {
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        if ((info->features & CURL_VERSION_THREADSAFE) == 0) {
            curl_global_init(CURL_GLOBAL_DEFAULT);
        }
    });
}

// The caller gets a copy and the object keeps its own. When memory is too
// short for the copy, the buffer itself is handed over: the caller still
// gets every byte, and get() still throws nothing.
std::string copy_or_hand_over(std::string& body) noexcept
{
    try {
        return body;
    } catch (...) {
        return std::move(body);
    }
}

bool holds_line_break_or_nul(const std::string& text)
{
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
}

} // namespace

Curl::~Curl()
{
    curl_slist_free_all(headerlist);
}

Curl::Curl(Curl&& other) noexcept
    : handle(std::exchange(other.handle, nullptr)), rescode(std::exchange(other.rescode, CURLE_OK)),
      body(std::move(other.body)), headerlist(std::exchange(other.headerlist, nullptr)), agent(std::move(other.agent)),
      timeoutms(std::exchange(other.timeoutms, 0)), validatessl(std::exchange(other.validatessl, true)),
      headerrefused(std::exchange(other.headerrefused, false)), headerlost(std::exchange(other.headerlost, false))
{
    other.body.clear();
    other.agent.clear();
}

Curl& Curl::operator=(Curl&& other) noexcept
{
    if (this != &other) {
        Curl moved(std::move(other));
        std::swap(handle, moved.handle);
        std::swap(rescode, moved.rescode);
        std::swap(body, moved.body);
        std::swap(headerlist, moved.headerlist);
        std::swap(agent, moved.agent);
        std::swap(timeoutms, moved.timeoutms);
        std::swap(validatessl, moved.validatessl);
        std::swap(headerrefused, moved.headerrefused);
        std::swap(headerlost, moved.headerlost);
    }
    return *this;
}

std::string Curl::get(const std::string& url)
{
    body.clear();

    // Settings that must never reach the wire fail the transfer before any
    // connection is made.
    if (headerrefused || holds_line_break_or_nul(agent)) {
        rescode = CURLE_BAD_FUNCTION_ARGUMENT;
        return {};
    }
    if (headerlost) {
        rescode = CURLE_OUT_OF_MEMORY;
        return {};
    }
    // libcurl reads the address as a C string: a NUL would silently cut it.
    if (url.find('\0') != std::string::npos) {
        rescode = CURLE_URL_MALFORMAT;
        return {};
    }

    ensure_global_init();
    const HandlePtr owned(curl_easy_init());
    handle = owned.get();
    if (handle == nullptr) {
        rescode = CURLE_FAILED_INIT;
        return {};
    }

    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    // An HTTP client must not be talked into reading local files or
    // speaking other protocols; if libcurl cannot enforce that, fetch nothing.
    const CURLcode restricted = curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    if (restricted != CURLE_OK) {
        rescode = restricted;
        handle = nullptr;
        return {};
    }
    // Handles run on several threads at once; libcurl must not use signals.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    if (headerlist != nullptr) {
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headerlist);
    }
    if (!agent.empty()) {
        curl_easy_setopt(handle, CURLOPT_USERAGENT, agent.c_str());
    }
    if (timeoutms > 0) {
        const auto limit = std::min<std::int64_t>(timeoutms, std::numeric_limits<long>::max());
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limit));
    }
    if (!validatessl) {
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    const curl_write_callback sink = WriteCallback;
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, sink);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);

    rescode = curl_easy_perform(handle);
    handle = nullptr;
    return copy_or_hand_over(body);
}

Curl& Curl::header(const std::string& key, const std::string& value)
{
    if (headerrefused || headerlost) {
        return *this; // already failing closed until clearheader()
    }
    if (holds_line_break_or_nul(key) || holds_line_break_or_nul(value)) {
        headerrefused = true;
        return *this;
    }
    try {
        const std::string line = key + ": " + value;
        // Appending through a temporary keeps the list whole if it fails.
        curl_slist* grown = curl_slist_append(headerlist, line.c_str());
        if (grown == nullptr) {
            headerlost = true;
        } else {
            headerlist = grown;
        }
    } catch (const std::bad_alloc&) {
        headerlost = true;
    }
    return *this;
}

Curl& Curl::header(const std::map<std::string, std::string>& headers)
{
    for (const auto& [key, value] : headers) {
        header(key, value);
    }
    return *this;
}

Curl& Curl::useragent(const std::string& text)
{
    agent = text;
    return *this;
}

Curl& Curl::timeout(std::int64_t ms)
{
    timeoutms = ms;
    return *this;
}

Curl& Curl::sslvalidate(bool flag)
{
    validatessl = flag;
    return *this;
}

Curl& Curl::clearheader()
{
    curl_slist_free_all(headerlist);
    headerlist = nullptr;
    headerrefused = false;
    headerlost = false;
    return *this;
}

Curl& Curl::clearuseragent()
{
    agent.clear();
    return *this;
}

} // namespace tarsek
