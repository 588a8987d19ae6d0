// perform(): one request in three steps. Checks that need no connection come
// first, so that nothing refused ever reaches the wire; then each hop
// configures a handle from the settings alone and runs it; then what came
// back is gathered into the result fields, which always describe the last
// request made.
#include "call.hpp"
#include "exchange.hpp"
#include "header_list.hpp"
#include "hops.hpp"
#include "options.hpp"
#include "tarsek/curl.hpp"
#include "text.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

namespace tarsek {
namespace {

using Clock = std::chrono::steady_clock;
using detail::joined;
using detail::number;

// libcurl builds an HTTP/1.1 request in one buffer of 1 MiB, and nghttp2
// sends an HTTP/2 header block of at most 64 KiB. Each header line, the
// user agent and the address count their bytes plus 32 (what HTTP/2 adds to
// a field, and more than HTTP/1.1 does); the margins leave room for the
// lines libcurl adds itself. https may turn out to be HTTP/2, so it gets the
// smaller limit.
constexpr std::size_t field_overhead = 32;
constexpr std::size_t most_request_http = (std::size_t{1} << 20) - 4096;
constexpr std::size_t most_request_https = (std::size_t{64} << 10) - 1024;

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

bool is_readable_directory(const std::string& path) noexcept
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && ::access(path.c_str(), R_OK | X_OK) == 0;
}

long as_long(std::int64_t value) noexcept
{
    return static_cast<long>(std::min<std::int64_t>(value, std::numeric_limits<long>::max()));
}

// The first setting that must not reach the wire.
const detail::Refusal* first_refusal(const detail::Settings& settings) noexcept
{
    for (const detail::Refusal* refusal :
         {&settings.headerlist.refusal, &settings.agent.refusal, &settings.cafile.refusal, &settings.capath.refusal}) {
        if (refusal->code != CURLE_OK) {
            return refusal;
        }
    }
    return nullptr;
}

// Why a method, body or type must not go out; nullptr when they may.
const char* refused_call(const detail::Call& call) noexcept
{
    if (call.method.empty()) {
        return "the method is empty";
    }
    if (!detail::is_token(call.method)) {
        return "the method holds a character that is not allowed";
    }
    // CONNECT turns the connection into a tunnel and TRACE echoes the
    // request, credentials included; neither is a request this client makes.
    if (detail::iequals(call.method, "CONNECT") || detail::iequals(call.method, "TRACE")) {
        return "CONNECT and TRACE are not sent";
    }
    if (call.body != nullptr && (call.method == "GET" || call.method == "HEAD")) {
        return "a GET or HEAD request carries no body";
    }
    if (call.type.find_first_of(detail::line_breaks_and_nul) != std::string_view::npos) {
        return "content type holds CR, LF or NUL";
    }
    return nullptr;
}

// One hop as it goes out. The method is a literal or the caller's
// std::string, so its text ends in NUL as libcurl needs.
struct Hop {
    std::string url;
    std::string_view method;
    detail::BodySource* body = nullptr;
    std::string_view type;
    bool caller_lines = true; // the caller's header() lines go along
};

void fail(Curl& client, CURLcode code, std::string_view reason) noexcept
{
    client.rescode = code;
    client.errortext = detail::printable(reason);
}

// The request-header lines of one hop: the caller's, while the hop stays at
// the first origin, and for a body the lines that keep libcurl's defaults
// (a form Content-Type, Expect: 100-continue) off the wire.
bool build_lines(const detail::Settings& settings, const Hop& hop, detail::HeaderList& own,
                 const curl_slist*& lines) noexcept
{
    const curl_slist* caller = hop.caller_lines ? settings.headerlist.lines.get() : nullptr;
    if (hop.body == nullptr) {
        lines = caller;
        return true;
    }
    bool caller_type = false;
    bool caller_expect = false;
    for (const curl_slist* line = caller; line != nullptr; line = line->next) {
        const std::string_view name = detail::line_name(line->data);
        const bool is_type = detail::iequals(name, "Content-Type");
        caller_type = caller_type || is_type;
        caller_expect = caller_expect || detail::iequals(name, "Expect");
        if (is_type && !hop.type.empty()) {
            continue; // the type given wins
        }
        // The body's framing is the client's: a length or coding of the
        // caller's could make the server read part of it as another request.
        if (detail::iequals(name, "Content-Length") || detail::iequals(name, "Transfer-Encoding")) {
            continue;
        }
        if (!detail::append_line(own, line->data)) {
            return false;
        }
    }
    try {
        if (!hop.type.empty()) {
            if (!detail::append_line(own, ("Content-Type: " + std::string(hop.type)).c_str())) {
                return false;
            }
        } else if (!caller_type && !detail::append_line(own, "Content-Type:")) {
            return false;
        }
    } catch (...) {
        return false;
    }
    if (!caller_expect && !detail::append_line(own, "Expect:")) {
        return false;
    }
    lines = own.lines.get();
    return true;
}

// What the request would put in libcurl's buffer, by the count above.
std::size_t request_size(const detail::Settings& settings, const Hop& hop) noexcept
{
    std::size_t size = hop.url.size() + field_overhead;
    if (hop.caller_lines) {
        for (const curl_slist* line = settings.headerlist.lines.get(); line != nullptr; line = line->next) {
            size += std::char_traits<char>::length(line->data) + field_overhead;
        }
    }
    if (!settings.agent.value.empty()) {
        size += settings.agent.value.size() + field_overhead;
    }
    if (!hop.type.empty()) {
        size += hop.type.size() + field_overhead;
    }
    return size;
}

// The address checks every hop passes before it may go out: an http or
// https address, no way back from https to http, a CA directory that can be
// read, and a request libcurl can send whole.
bool hop_allowed(Curl& client, const detail::Settings& settings, const Hop& hop, bool first, bool was_https) noexcept
{
    // libcurl reads the address as a C string: a NUL would silently cut it.
    if (hop.url.find('\0') != std::string::npos) {
        fail(client, CURLE_URL_MALFORMAT, "address holds a NUL byte");
        return false;
    }
    const detail::Scheme scheme = detail::scheme_of(hop.url);
    if (scheme == detail::Scheme::none) {
        fail(client, CURLE_URL_MALFORMAT, "address does not start with http:// or https://");
        return false;
    }
    // Refused here rather than by libcurl, so that no request counts as
    // made (lasturl stays empty).
    if (scheme == detail::Scheme::other) {
        fail(client, CURLE_UNSUPPORTED_PROTOCOL,
             first ? "address names a scheme other than http or https"
                   : "redirect to a scheme other than http or https refused");
        return false;
    }
    if (was_https && scheme == detail::Scheme::http) {
        fail(client, CURLE_UNSUPPORTED_PROTOCOL, "redirect from https to http refused");
        return false;
    }
    // OpenSSL opens a CA directory only when a chain needs an issuer, so one
    // that cannot be read would pass for a failed check; it is reported the
    // way libcurl reports a CA file it cannot read.
    if (scheme == detail::Scheme::https && settings.validatessl && !settings.capath.value.empty() &&
        !is_readable_directory(settings.capath.value)) {
        fail(client, CURLE_SSL_CACERT_BADFILE, "CA directory cannot be read");
        return false;
    }
    const std::size_t size = request_size(settings, hop);
    const std::size_t most = scheme == detail::Scheme::http ? most_request_http : most_request_https;
    if (size > most) {
        fail(client, CURLE_BAD_FUNCTION_ARGUMENT,
             joined({"request too large: ", number(static_cast<std::int64_t>(size)),
                     " bytes of header lines, user agent and address, the most is ",
                     number(static_cast<std::int64_t>(most))}));
        return false;
    }
    return true;
}

// Sets every option of one hop from the settings alone: a kept handle has
// just been reset, so nothing of an earlier request is left.
bool configure(Curl& client, CURL* handle, const detail::Settings& settings, const Hop& hop, std::int64_t left,
               detail::Exchange& answer, char* errors, detail::HeaderList& own) noexcept
{
    const curl_slist* lines = nullptr;
    if (!build_lines(settings, hop, own, lines)) {
        fail(client, CURLE_OUT_OF_MEMORY, "request headers could not be stored");
        return false;
    }
    detail::Options options(handle);
    options.set(CURLOPT_ERRORBUFFER, errors)
        .set(CURLOPT_URL, hop.url.c_str())
        // An HTTP client must not be talked into reading local files or
        // speaking other protocols.
        .set(CURLOPT_PROTOCOLS_STR, "http,https")
        // Handles run on several threads at once; libcurl must not use signals.
        .set(CURLOPT_NOSIGNAL, 1L);
    if (lines != nullptr) {
        options.set(CURLOPT_HTTPHEADER, const_cast<curl_slist*>(lines));
    }
    if (!settings.agent.value.empty()) {
        options.set(CURLOPT_USERAGENT, settings.agent.value.c_str());
    }
    if (settings.timeoutms > 0) {
        options.set(CURLOPT_TIMEOUT_MS, as_long(left));
    }
    if (settings.connecttimeoutms > 0) {
        options.set(CURLOPT_CONNECTTIMEOUT_MS, as_long(settings.connecttimeoutms));
    }
    if (!settings.validatessl) {
        options.set(CURLOPT_SSL_VERIFYPEER, 0L).set(CURLOPT_SSL_VERIFYHOST, 0L);
    }
    // A CA file or directory of the caller's replaces the system store
    // rather than adding to it; both given, both are used.
    const std::string& cafile = settings.cafile.value;
    const std::string& capath = settings.capath.value;
    if (!cafile.empty() || !capath.empty()) {
        options.set(CURLOPT_CAINFO, cafile.empty() ? nullptr : cafile.c_str())
            .set(CURLOPT_CAPATH, capath.empty() ? nullptr : capath.c_str());
    }
    if (settings.compression) {
        options.set(CURLOPT_ACCEPT_ENCODING, ""); // every encoding this libcurl decodes
    }
    if (hop.method == "HEAD") {
        options.set(CURLOPT_NOBODY, 1L);
    } else if (hop.body != nullptr) {
        // A body always goes with its length, read as it goes out and sent
        // again from its first byte when libcurl must resend it.
        const curl_read_callback read = detail::ReadCallback;
        const curl_seek_callback seek = detail::SeekCallback;
        options.set(CURLOPT_POST, 1L)
            .set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()))
            .set(CURLOPT_READFUNCTION, read)
            .set(CURLOPT_READDATA, hop.body)
            .set(CURLOPT_SEEKFUNCTION, seek)
            .set(CURLOPT_SEEKDATA, hop.body);
        if (hop.method != "POST") {
            options.set(CURLOPT_CUSTOMREQUEST, hop.method.data());
        }
    } else if (hop.method != "GET") {
        options.set(CURLOPT_CUSTOMREQUEST, hop.method.data());
    }
    answer.attach(options);
    if (options.result() != CURLE_OK) {
        fail(client, options.result(), options.refusal());
        return false;
    }
    return true;
}

// Fills the result fields from one hop's answer, and says which limit ended
// it when one did.
void collect(Curl& client, CURL* handle, const detail::Settings& settings, const Hop& hop, std::int64_t left,
             detail::Exchange& answer, const detail::Sink& sink, const char* errors) noexcept
{
    client.httpstatus = answer.status();
    client.responseheaders = std::move(answer.headers());
    switch (answer.stop()) {
    case detail::Exchange::Stop::header_ceiling:
        fail(client, CURLE_RECV_ERROR, "response header and trailer lines passed 300 KiB");
        return;
    case detail::Exchange::Stop::body_limit:
        fail(client, CURLE_FILESIZE_EXCEEDED,
             joined({"response body passed the body limit of ", number(settings.bodylimitbytes), " bytes"}));
        return;
    case detail::Exchange::Stop::stalled:
        fail(client, CURLE_OPERATION_TIMEDOUT, joined({"no data moved for ", number(settings.stalltimeoutms), " ms"}));
        return;
    case detail::Exchange::Stop::sink: fail(client, CURLE_WRITE_ERROR, sink.failure()); return;
    case detail::Exchange::Stop::redirect_dropped: client.rescode = CURLE_OK; return;
    case detail::Exchange::Stop::none: break;
    }
    const std::string_view words = errors[0] != '\0' ? errors : curl_easy_strerror(client.rescode);
    const bool body_failed = hop.body != nullptr && !hop.body->failure().empty();
    if (body_failed && (client.rescode == CURLE_ABORTED_BY_CALLBACK || client.rescode == CURLE_SEND_FAIL_REWIND)) {
        fail(client, CURLE_READ_ERROR, hop.body->failure());
    } else if (client.rescode == CURLE_OPERATION_TIMEDOUT) {
        // During connecting libcurl applies the smaller of the two limits.
        curl_off_t ready = 0;
        curl_easy_getinfo(handle, CURLINFO_PRETRANSFER_TIME_T, &ready);
        const bool connected = ready > 0 || answer.answered();
        if (!connected && settings.connecttimeoutms > 0 &&
            (settings.timeoutms <= 0 || settings.connecttimeoutms <= left)) {
            fail(client, client.rescode,
                 joined({"connect limit of ", number(settings.connecttimeoutms), " ms ran out: ", words}));
        } else if (settings.timeoutms > 0) {
            fail(client, client.rescode,
                 joined({"time limit of ", number(settings.timeoutms), " ms ran out: ", words}));
        } else {
            fail(client, client.rescode, words);
        }
    } else if (client.rescode != CURLE_OK) {
        fail(client, client.rescode, words);
    } else if (answer.headers_lost()) {
        fail(client, CURLE_OUT_OF_MEMORY, "response headers could not be stored");
    }
}

// Ends a hop's use of the running handle. A kept one is reset, so that it
// points at none of the hop's buffers, lines and callbacks once they are
// gone; its connections and caches stay.
class HopEnd {
public:
    HopEnd(CURL*& handle, bool kept) noexcept : handle(handle), kept(kept) {}
    HopEnd(const HopEnd&) = delete;
    HopEnd& operator=(const HopEnd&) = delete;
    HopEnd(HopEnd&&) = delete;
    HopEnd& operator=(HopEnd&&) = delete;
    ~HopEnd()
    {
        if (kept && handle != nullptr) {
            curl_easy_reset(handle);
        }
        handle = nullptr;
    }

private:
    CURL*& handle;
    bool kept;
};

} // namespace

void Curl::perform(const detail::Call& call) noexcept
{
    rescode = CURLE_OK;
    httpstatus = 0;
    responseheaders.clear();
    errortext.clear();
    lasturl.clear();

    // ---- Checks before any connection ----
    if (const detail::Refusal* refusal = first_refusal(settings)) {
        fail(*this, refusal->code, refusal->reason);
        return;
    }
    if (const char* reason = refused_call(call)) {
        fail(*this, CURLE_BAD_FUNCTION_ARGUMENT, reason);
        return;
    }
    Hop hop;
    try {
        hop = {call.url, call.method, call.body, call.type, true};
    } catch (...) {
        fail(*this, CURLE_OUT_OF_MEMORY, "the address could not be stored");
        return;
    }
    if (!hop_allowed(*this, settings, hop, true, false)) {
        return;
    }
    if (call.body != nullptr) {
        if (const CURLcode code = call.body->prepare(); code != CURLE_OK) {
            fail(*this, code, call.body->failure());
            return;
        }
    }
    if (const CURLcode code = call.sink.prepare(); code != CURLE_OK) {
        fail(*this, code, call.sink.failure());
        return;
    }

    // ---- The hops, each configured from the settings alone ----
    ensure_global_init();
    const Clock::time_point start = Clock::now();
    bool was_https = false;
    std::optional<detail::Origin> origin;
    for (long hops = 0;; ++hops) {
        was_https = was_https || detail::scheme_of(hop.url) == detail::Scheme::https;
        std::int64_t left = settings.timeoutms;
        if (settings.timeoutms > 0) {
            left -= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            if (left <= 0) {
                fail(*this, CURLE_OPERATION_TIMEDOUT,
                     joined({"time limit of ", number(settings.timeoutms), " ms ran out between redirects"}));
                return;
            }
        }
        detail::Handle fresh;
        if (!settings.keepconnection) {
            fresh.reset(curl_easy_init());
        } else if (!kept) {
            kept.reset(curl_easy_init());
        }
        handle = settings.keepconnection ? kept.get() : fresh.get();
        if (handle == nullptr) {
            fail(*this, CURLE_FAILED_INIT, "no libcurl handle could be made");
            return;
        }
        detail::AnswerRules rules;
        rules.bodylimit = settings.bodylimitbytes > 0 ? static_cast<std::uint64_t>(settings.bodylimitbytes) : 0;
        rules.follow = settings.redirectmax > 0;
        rules.head = hop.method == "HEAD";
        rules.decoding = settings.compression;
        rules.stallms = settings.stalltimeoutms > 0 ? settings.stalltimeoutms : 0;
        detail::Exchange answer(call.sink, rules);
        std::array<char, CURL_ERROR_SIZE> errors{};
        detail::HeaderList own;
        const HopEnd end{handle, settings.keepconnection};
        if (!configure(*this, handle, settings, hop, left, answer, errors.data(), own)) {
            return;
        }
        rescode = curl_easy_perform(handle);
        if (rescode == CURLE_URL_MALFORMAT) {
            // libcurl refuses an address it cannot parse before connecting:
            // no request was made, and lasturl still names the last one.
            fail(*this, rescode, "address cannot be read as a URL");
            return;
        }
        detail::set_text(lasturl, hop.url);

        // ---- What came back ----
        collect(*this, handle, settings, hop, left, answer, call.sink, errors.data());
        if (rescode != CURLE_OK || !answer.redirects()) {
            return;
        }
        if (hops >= settings.redirectmax) {
            fail(*this, CURLE_TOO_MANY_REDIRECTS, joined({"more than ", number(settings.redirectmax), " redirects"}));
            return;
        }
        try {
            hop.url = detail::resolve(hop.url, answer.location());
        } catch (...) {
            fail(*this, CURLE_OUT_OF_MEMORY, "the redirect address could not be stored");
            return;
        }
        if (hop.url.empty()) {
            fail(*this, CURLE_URL_MALFORMAT, "the redirect's Location cannot be read as an address");
            return;
        }

        // ---- The next hop, under the redirect rules ----
        const detail::NextMethod next = detail::method_after(httpstatus, hop.method);
        hop.method = next.method;
        if (!next.keeps_body) {
            hop.body = nullptr;
            hop.type = {};
        } else if (hop.body != nullptr && !hop.body->rewind()) {
            fail(*this, CURLE_READ_ERROR, hop.body->failure());
            return;
        }
        try {
            // The foreign server chose every address from here on. The first
            // origin is worked out only once a redirect is followed.
            if (hop.caller_lines) {
                if (!origin) {
                    origin = detail::origin_of(call.url);
                }
                hop.caller_lines = detail::origin_of(hop.url) == *origin;
            }
        } catch (...) {
            hop.caller_lines = false;
        }
        if (!hop_allowed(*this, settings, hop, false, was_https)) {
            return;
        }
    }
}

} // namespace tarsek
