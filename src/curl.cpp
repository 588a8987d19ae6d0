#include "tarsek/curl.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <utility>

namespace tarsek {

namespace {

// Where get() points the body sink: the object's buffer and the most it may
// hold (0: no limit).
struct BodySink {
    std::string* body = nullptr;
    std::size_t limit = 0;
    bool overlimit = false;
};

// Receives each chunk of the response body and appends it to the buffer
// get() registered. Returning less than it was given ends the transfer with
// CURLE_WRITE_ERROR; that is how an out-of-memory failure is reported,
// because no exception may unwind through libcurl's C frames. Past the body
// limit it keeps what fits and ends the transfer the same way.
std::size_t WriteCallback(char* data, std::size_t size, std::size_t count, void* target) noexcept
{
    auto* sink = static_cast<BodySink*>(target);
    const std::size_t length = size * count;
    std::size_t taken = length;
    if (sink->limit != 0) {
        const std::size_t room = sink->limit - sink->body->size();
        if (length > room) {
            taken = room;
            sink->overlimit = true;
        }
    }
    try {
        sink->body->append(data, taken);
    } catch (...) {
        return 0;
    }
    return sink->overlimit ? 0 : length;
}

// libcurl 7.88 caps the header block but keeps every trailer line it is
// sent, so a server could grow the process without end. Later releases
// limit response headers to 300 KiB; this is the same ceiling, counted over
// every header and trailer line of the transfer, 1xx answers included.
constexpr std::size_t header_ceiling = std::size_t{300} * 1024;

struct HeaderCount {
    std::size_t bytes = 0;
    bool overflow = false;
};

std::size_t HeaderCallback(char* /*data*/, std::size_t size, std::size_t count, void* target) noexcept
{
    auto* seen = static_cast<HeaderCount*>(target);
    const std::size_t length = size * count;
    seen->bytes += length;
    if (seen->bytes > header_ceiling) {
        seen->overflow = true;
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

// Sets options in turn and stops at the first one libcurl refuses, so that
// a setting is never dropped without a word.
class Options {
public:
    explicit Options(CURL* handle) noexcept : handle_(handle) {}

    template <typename Value>
    Options& set(CURLoption option, Value value, const char* name) noexcept
    {
        if (result_ == CURLE_OK) {
            result_ = curl_easy_setopt(handle_, option, value);
            if (result_ != CURLE_OK) {
                failed_ = name;
            }
        }
        return *this;
    }

    [[nodiscard]] CURLcode result() const noexcept { return result_; }
    [[nodiscard]] const char* failed() const noexcept { return failed_; }

private:
    CURL* handle_;
    CURLcode result_ = CURLE_OK;
    const char* failed_ = nullptr;
};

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

// Replaces `text`; when memory is too short it is left empty instead.
void set_text(std::string& text, std::string_view value) noexcept
{
    try {
        text.assign(value);
    } catch (...) {
        text.clear();
    }
}

// "libcurl refused CURLOPT_USERAGENT: A libcurl function was given a bad
// argument"; left empty when memory is too short.
void describe_refused_option(std::string& text, const char* option, CURLcode code) noexcept
{
    try {
        text = std::string("libcurl refused ") + option + ": " + curl_easy_strerror(code);
    } catch (...) {
        text.clear();
    }
}

// Bytes that would end or cut a line libcurl sends, or a path it opens.
constexpr std::string_view line_breaks_and_nul("\r\n\0", 3);
constexpr std::string_view nul("\0", 1);

// RFC 9110 token: what an HTTP field name may hold. libcurl reads a line's
// name up to its first colon, so anything else could change which header
// goes out.
bool is_token(const std::string& text)
{
    static constexpr std::string_view marks = "!#$%&'*+-.^_`|~";
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               marks.find(c) != std::string_view::npos;
    });
}

enum class Scheme { http, https, other, none };

// libcurl guesses a scheme for an address without one, and guesses plain
// http; an address must say which it means. One that names another scheme
// is left to libcurl, which refuses it (CURLE_UNSUPPORTED_PROTOCOL) before
// connecting.
Scheme scheme_of(std::string_view url)
{
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    const auto is_scheme_char = [&is_alpha](char c) {
        return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    };
    const std::size_t end = url.find("://");
    if (end == std::string_view::npos || end == 0 || !is_alpha(url[0]) ||
        !std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(end), is_scheme_char)) {
        return Scheme::none;
    }
    const std::string_view name = url.substr(0, end);
    const auto is = [&](std::string_view wanted) {
        return name.size() == wanted.size() &&
               std::equal(name.begin(), name.end(), wanted.begin(), [&](char c, char w) { return lower(c) == w; });
    };
    if (is("http")) {
        return Scheme::http;
    }
    return is("https") ? Scheme::https : Scheme::other;
}

// libcurl 7.88 trims a value's trailing blanks but hands an empty one over
// as "\r"; the header promises values without surrounding blanks.
std::string_view without_trailing_blanks(std::string_view value)
{
    const std::size_t end = value.find_last_not_of(" \t\r\n");
    return value.substr(0, end == std::string_view::npos ? 0 : end + 1);
}

bool is_readable_directory(const std::string& path) noexcept
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && ::access(path.c_str(), R_OK | X_OK) == 0;
}

// The last response's header lines; headers that cannot be stored for lack
// of memory are reported rather than silently lost.
bool read_response_headers(CURL* handle, std::vector<std::pair<std::string, std::string>>& out) noexcept
{
    try {
        curl_header* line = nullptr;
        while ((line = curl_easy_nextheader(handle, CURLH_HEADER, -1, line)) != nullptr) {
            out.emplace_back(line->name, without_trailing_blanks(line->value));
        }
    } catch (...) {
        out.clear();
        return false;
    }
    return true;
}

// Stores a setting's text, or says why it must not be used: it holds a byte
// that must never reach libcurl, or memory ran out for the copy.
std::pair<CURLcode, const char*> store_text(std::string& to, const std::string& text, std::string_view forbidden,
                                            const char* forbidden_reason, const char* memory_reason) noexcept
{
    if (text.find_first_of(forbidden) != std::string::npos) {
        to.clear();
        return {CURLE_BAD_FUNCTION_ARGUMENT, forbidden_reason};
    }
    try {
        to = text;
    } catch (...) {
        to.clear();
        return {CURLE_OUT_OF_MEMORY, memory_reason};
    }
    return {CURLE_OK, nullptr};
}

} // namespace

Curl::~Curl()
{
    curl_slist_free_all(headerlist);
}

// A fresh object holds the initial settings; swapping with it moves every
// field over and leaves the source as new.
Curl::Curl(Curl&& other) noexcept
{
    swap(other);
}

Curl& Curl::operator=(Curl&& other) noexcept
{
    if (this != &other) {
        Curl moved(std::move(other));
        swap(moved);
    }
    return *this;
}

void Curl::swap(Curl& other) noexcept
{
    std::swap(handle, other.handle);
    std::swap(rescode, other.rescode);
    std::swap(httpstatus, other.httpstatus);
    responseheaders.swap(other.responseheaders);
    errortext.swap(other.errortext);
    body.swap(other.body);
    std::swap(headerlist, other.headerlist);
    std::swap(headertail, other.headertail);
    agent.swap(other.agent);
    std::swap(timeoutms, other.timeoutms);
    std::swap(validatessl, other.validatessl);
    cafilename.swap(other.cafilename);
    capathname.swap(other.capathname);
    std::swap(bodylimitbytes, other.bodylimitbytes);
    std::swap(redirectmax, other.redirectmax);
    std::swap(headerrefusal, other.headerrefusal);
    std::swap(agentrefusal, other.agentrefusal);
    std::swap(cafilerefusal, other.cafilerefusal);
    std::swap(capathrefusal, other.capathrefusal);
}

void Curl::fail(CURLcode code, const char* reason) noexcept
{
    rescode = code;
    set_text(errortext, reason);
}

std::string Curl::get(const std::string& url)
{
    body.clear();
    httpstatus = 0;
    responseheaders.clear();
    errortext.clear();

    // Settings that must never reach the wire fail the transfer before any
    // connection is made.
    for (const Refusal* refusal : {&headerrefusal, &agentrefusal, &cafilerefusal, &capathrefusal}) {
        if (refusal->code != CURLE_OK) {
            fail(refusal->code, refusal->reason);
            return {};
        }
    }
    // libcurl reads the address as a C string: a NUL would silently cut it.
    if (url.find('\0') != std::string::npos) {
        fail(CURLE_URL_MALFORMAT, "address holds a NUL byte");
        return {};
    }
    const Scheme scheme = scheme_of(url);
    if (scheme == Scheme::none) {
        fail(CURLE_URL_MALFORMAT, "address does not start with http:// or https://");
        return {};
    }
    // OpenSSL opens a CA directory only when a chain needs an issuer, so one
    // that cannot be read would pass for a failed check; it is reported the
    // way libcurl reports a CA file it cannot read. An https address reached
    // by a redirect from http is not checked here and fails the certificate
    // check instead: trust is never dropped either way.
    if (scheme == Scheme::https && validatessl && !capathname.empty() && !is_readable_directory(capathname)) {
        fail(CURLE_SSL_CACERT_BADFILE, "CA directory cannot be read");
        return {};
    }

    ensure_global_init();
    const HandlePtr owned(curl_easy_init());
    handle = owned.get();
    if (handle == nullptr) {
        fail(CURLE_FAILED_INIT, "no libcurl handle could be made");
        return {};
    }

    std::array<char, CURL_ERROR_SIZE> errors{};
    BodySink sink{&body, 0};
    if (bodylimitbytes > 0) {
        sink.limit = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(bodylimitbytes),
                                                                      std::numeric_limits<std::size_t>::max()));
    }
    HeaderCount seen;
    const curl_write_callback write_sink = WriteCallback;
    const curl_write_callback header_sink = HeaderCallback;

    Options options(handle);
    options.set(CURLOPT_ERRORBUFFER, errors.data(), "CURLOPT_ERRORBUFFER")
        .set(CURLOPT_URL, url.c_str(), "CURLOPT_URL")
        // An HTTP client must not be talked into reading local files or
        // speaking other protocols.
        .set(CURLOPT_PROTOCOLS_STR, "http,https", "CURLOPT_PROTOCOLS_STR")
        // Handles run on several threads at once; libcurl must not use signals.
        .set(CURLOPT_NOSIGNAL, 1L, "CURLOPT_NOSIGNAL");
    if (headerlist != nullptr) {
        options.set(CURLOPT_HTTPHEADER, headerlist, "CURLOPT_HTTPHEADER");
    }
    if (!agent.empty()) {
        options.set(CURLOPT_USERAGENT, agent.c_str(), "CURLOPT_USERAGENT");
    }
    if (timeoutms > 0) {
        const auto limit = std::min<std::int64_t>(timeoutms, std::numeric_limits<long>::max());
        options.set(CURLOPT_TIMEOUT_MS, static_cast<long>(limit), "CURLOPT_TIMEOUT_MS");
    }
    if (!validatessl) {
        options.set(CURLOPT_SSL_VERIFYPEER, 0L, "CURLOPT_SSL_VERIFYPEER")
            .set(CURLOPT_SSL_VERIFYHOST, 0L, "CURLOPT_SSL_VERIFYHOST");
    }
    // A CA file or directory of the caller's replaces the system store
    // rather than adding to it; both given, both are used.
    if (!cafilename.empty() || !capathname.empty()) {
        options.set(CURLOPT_CAINFO, cafilename.empty() ? nullptr : cafilename.c_str(), "CURLOPT_CAINFO")
            .set(CURLOPT_CAPATH, capathname.empty() ? nullptr : capathname.c_str(), "CURLOPT_CAPATH");
    }
    if (bodylimitbytes > 0) {
        // Refuses an announced longer body before any of it arrives; the
        // sink cuts the ones that announce nothing.
        options.set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(bodylimitbytes), "CURLOPT_MAXFILESIZE_LARGE");
    }
    if (redirectmax > 0) {
        options.set(CURLOPT_FOLLOWLOCATION, 1L, "CURLOPT_FOLLOWLOCATION")
            .set(CURLOPT_MAXREDIRS, redirectmax, "CURLOPT_MAXREDIRS")
            .set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https", "CURLOPT_REDIR_PROTOCOLS_STR");
    }
    options.set(CURLOPT_WRITEFUNCTION, write_sink, "CURLOPT_WRITEFUNCTION")
        .set(CURLOPT_WRITEDATA, &sink, "CURLOPT_WRITEDATA")
        .set(CURLOPT_HEADERFUNCTION, header_sink, "CURLOPT_HEADERFUNCTION")
        .set(CURLOPT_HEADERDATA, &seen, "CURLOPT_HEADERDATA");
    if (options.result() != CURLE_OK) {
        rescode = options.result();
        describe_refused_option(errortext, options.failed(), rescode);
        handle = nullptr;
        return {};
    }

    rescode = curl_easy_perform(handle);
    if (seen.overflow) {
        fail(CURLE_RECV_ERROR, "response header and trailer lines passed 300 KiB");
    } else if (sink.overlimit) {
        fail(CURLE_FILESIZE_EXCEEDED, "response body passed the body limit");
    } else if (rescode != CURLE_OK) {
        set_text(errortext, errors[0] != '\0' ? errors.data() : curl_easy_strerror(rescode));
    }
    if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &httpstatus) != CURLE_OK) {
        httpstatus = 0;
    }
    if (!read_response_headers(handle, responseheaders) && rescode == CURLE_OK) {
        fail(CURLE_OUT_OF_MEMORY, "response headers could not be stored");
    }
    handle = nullptr;
    return copy_or_hand_over(body);
}

Curl& Curl::header(const std::string& key, const std::string& value)
{
    if (headerrefusal.code != CURLE_OK) {
        return *this; // already failing closed until clearheader()
    }
    if (!is_token(key)) {
        headerrefusal = {CURLE_BAD_FUNCTION_ARGUMENT, "header key holds a character that is not allowed"};
        return *this;
    }
    if (value.find_first_of(line_breaks_and_nul) != std::string::npos) {
        headerrefusal = {CURLE_BAD_FUNCTION_ARGUMENT, "header value holds CR, LF or NUL"};
        return *this;
    }
    curl_slist* node = nullptr;
    try {
        // A one-line list of libcurl's own making, linked on at the tail:
        // curl_slist_append would walk the whole list for every line.
        node = curl_slist_append(nullptr, (key + ": " + value).c_str());
    } catch (const std::bad_alloc&) {
        node = nullptr;
    }
    if (node == nullptr) {
        headerrefusal = {CURLE_OUT_OF_MEMORY, "a header line could not be stored"};
        return *this;
    }
    if (headertail == nullptr) {
        headerlist = node;
    } else {
        headertail->next = node;
    }
    headertail = node;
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
    const auto [code, reason] = store_text(agent, text, line_breaks_and_nul, "user-agent text holds CR, LF or NUL",
                                           "user-agent text could not be stored");
    agentrefusal = {code, reason};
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

Curl& Curl::cafile(const std::string& path)
{
    const auto [code, reason] =
        store_text(cafilename, path, nul, "CA file path holds a NUL byte", "CA file path could not be stored");
    cafilerefusal = {code, reason};
    return *this;
}

Curl& Curl::capath(const std::string& dir)
{
    const auto [code, reason] =
        store_text(capathname, dir, nul, "CA directory path holds a NUL byte", "CA directory path could not be stored");
    capathrefusal = {code, reason};
    return *this;
}

Curl& Curl::bodylimit(std::int64_t bytes)
{
    bodylimitbytes = bytes;
    return *this;
}

Curl& Curl::followredirects(long max)
{
    redirectmax = max;
    return *this;
}

Curl& Curl::clearheader()
{
    curl_slist_free_all(headerlist);
    headerlist = nullptr;
    headertail = nullptr;
    headerrefusal = {};
    return *this;
}

Curl& Curl::clearuseragent()
{
    agent.clear();
    agentrefusal = {};
    return *this;
}

} // namespace tarsek
