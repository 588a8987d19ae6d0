// One request in three steps. Checks that need no connection come first, so
// that nothing refused ever reaches the wire; then each hop configures the
// handle from the settings alone and, once it has run, is read back and
// judged by the redirect rules; last, what the request found is written to
// the client's result fields, which always describe the last request made.
#include "transfer.hpp"
#include "client_cert.hpp"
#include "cookies.hpp"
#include "decoding.hpp"
#include "options.hpp"
#include "proxy.hpp"
#include "retries.hpp"
#include "text.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <random>
#include <utility>

namespace tarsek::detail {
namespace {

using Clock = std::chrono::steady_clock;

// libcurl builds an HTTP/1.1 request in one buffer of 1 MiB; the margins
// leave room for the lines libcurl adds itself. https may turn out to be
// HTTP/2, whose header block nghttp2 sends, and servers take, only up to
// 64 KiB; it gets the smaller limit.
constexpr std::size_t most_request_http = (std::size_t{1} << 20) - 4096;
constexpr std::size_t most_request_https = (std::size_t{64} << 10) - 1024;
// HTTP/2 counts each field as its name and value plus 32 bytes, which many
// short lines make far more than their bytes.
constexpr std::size_t h2_field_overhead = 32;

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
const Refusal* first_refusal(const Settings& settings) noexcept
{
    for (const Refusal* refusal : {&settings.headerlist.refusal, &settings.agent.refusal, &settings.cafile.refusal,
                                   &settings.capath.refusal, &settings.proxy.refusal, &settings.proxy.direct.refusal,
                                   &settings.clientcert.refusal, &settings.cookiefile.refusal}) {
        if (refusal->code != CURLE_OK) {
            return refusal;
        }
    }
    return nullptr;
}

// Why a method, body or type must not go out; nullptr when they may.
const char* refused_call(const Call& call) noexcept
{
    if (call.method.empty()) {
        return "the method is empty";
    }
    if (!is_token(call.method)) {
        return "the method holds a character that is not allowed";
    }
    // CONNECT turns the connection into a tunnel and TRACE echoes the
    // request, credentials included; neither is a request this client makes.
    if (iequals(call.method, "CONNECT") || iequals(call.method, "TRACE")) {
        return "CONNECT and TRACE are not sent";
    }
    if (call.body != nullptr && (call.method == "GET" || call.method == "HEAD")) {
        return "a GET or HEAD request carries no body";
    }
    return refused_value(call.type, "content type");
}

// What the caller adds to one hop: `bytes` as HTTP/1.1 writes them, each
// line with its line end, and `fields` as HTTP/2 counts them.
struct RequestSize {
    std::size_t bytes = 0;
    std::size_t fields = 0;

    // A line of `name` and `value` bytes, with what sits between them.
    void add(std::size_t name, std::size_t value) noexcept
    {
        bytes += name + value + 2;
        fields += value + h2_field_overhead;
    }
};

RequestSize request_size(const Settings& settings, std::string_view url, std::string_view type,
                         bool caller_lines) noexcept
{
    RequestSize size;
    size.bytes = url.size();
    size.fields = url.size() + h2_field_overhead;
    if (caller_lines) {
        for (const curl_slist* line = settings.headerlist.lines.get(); line != nullptr; line = line->next) {
            size.add(0, std::char_traits<char>::length(line->data));
        }
    }
    if (!settings.agent.value.empty()) {
        size.add(std::string_view("User-Agent: ").size(), settings.agent.value.size());
    }
    if (!type.empty()) {
        size.add(std::string_view("Content-Type: ").size(), type.size());
    }
    return size;
}

// The request-header lines of one hop: the caller's, while the hop stays at
// the first origin, but for a length or coding of the caller's, which could
// make a server read part of the request as another (the framing is the
// client's); and for a body the lines that keep libcurl's defaults (a form
// Content-Type, Expect: 100-continue) off the wire. A body with a type of
// its own (a multipart form, whose type names its boundary) has libcurl's
// type, never the caller's.
bool build_lines(const Settings& settings, std::string_view type, bool with_body, bool own_type, bool caller_lines,
                 HeaderList& own, const curl_slist*& lines) noexcept
{
    const curl_slist* caller = caller_lines ? settings.headerlist.lines.get() : nullptr;
    if (!with_body && (caller == nullptr || !settings.headerlist.framing)) {
        lines = caller;
        return true;
    }
    bool caller_type = false;
    bool caller_expect = false;
    for (const curl_slist* line = caller; line != nullptr; line = line->next) {
        const std::string_view name = line_name(line->data);
        const bool is_type = iequals(name, "Content-Type");
        caller_type = caller_type || is_type;
        caller_expect = caller_expect || iequals(name, "Expect");
        if ((is_type && (!type.empty() || own_type)) || iequals(name, "Content-Length") ||
            iequals(name, "Transfer-Encoding")) {
            continue; // the type given wins; the framing is the client's
        }
        if (!append_line(own, line->data)) {
            return false;
        }
    }
    if (!with_body) {
        lines = own.lines.get();
        return true;
    }
    try {
        if (own_type) {
            // libcurl's own line, naming the boundary, goes out.
        } else if (!type.empty()) {
            if (!append_line(own, ("Content-Type: " + std::string(type)).c_str())) {
                return false;
            }
        } else if (!caller_type && !append_line(own, "Content-Type:")) {
            return false;
        }
    } catch (...) {
        return false;
    }
    if (!caller_expect && !append_line(own, "Expect:")) {
        return false;
    }
    lines = own.lines.get();
    return true;
}

// A number in [0, 1) for the jitter of a retry's wait.
double unit_random() noexcept
{
    thread_local std::mt19937_64 numbers = [] {
        try {
            std::random_device device;
            return std::mt19937_64((std::uint64_t{device()} << 32U) | device());
        } catch (...) {
            return std::mt19937_64(
                static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
        }
    }();
    return std::uniform_real_distribution<double>(0.0, 1.0)(numbers);
}

} // namespace

void ensure_global_init() noexcept
{
    // libcurl's process-wide set-up runs implicitly with the first easy
    // handle. Only builds that report CURL_VERSION_THREADSAFE make that safe
    // when several threads create their first handles at once (as the driver
    // does); for any other build it is done here, once.
    static std::once_flag once;
    try {
        std::call_once(once, [] {
            const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
            if ((info->features & CURL_VERSION_THREADSAFE) == 0) {
                curl_global_init(CURL_GLOBAL_DEFAULT);
            }
        });
    } catch (...) {
        // call_once reports only a failure of the system's own threads;
        // libcurl then sets itself up with the first handle.
    }
}

Transfer::Transfer(Curl& client, const Call& call) noexcept : client_(client), settings_(client.settings), call_(call)
{
}

void Transfer::fail(CURLcode code, std::string_view reason) noexcept
{
    code_ = code;
    reason_ = printable(reason);
}

bool Transfer::begin() noexcept
{
    if (client_.running) {
        reentry_ = true;
        fail(CURLE_BAD_FUNCTION_ARGUMENT, "a request is already running on this client");
        return false;
    }
    client_.running = true;
    began_ = true;
    client_.body.clear();

    if (const Refusal* refusal = first_refusal(settings_)) {
        fail(refusal->code, refusal->reason);
        return false;
    }
    if (const char* reason = refused_call(call_)) {
        fail(CURLE_BAD_FUNCTION_ARGUMENT, reason);
        return false;
    }
    try {
        hop_ = {call_.url, call_.method, call_.body, call_.type, true};
    } catch (...) {
        fail(CURLE_OUT_OF_MEMORY, "the address could not be stored");
        return false;
    }
    if (Failure why; !allowed(hop_, true, false, why)) {
        fail(why.code, why.reason);
        return false;
    }
    std::string why;
    if (const CURLcode code = load_client_cert(settings_.clientcert, cert_, why); code != CURLE_OK) {
        fail(code, why);
        return false;
    }
    if (settings_.cookies) {
        if (const CURLcode code = open_cookies(client_.cookiestore, settings_, why); code != CURLE_OK) {
            fail(code, why);
            return false;
        }
    }
    if (call_.body != nullptr) {
        if (const CURLcode code = call_.body->prepare(); code != CURLE_OK) {
            fail(code, call_.body->failure());
            return false;
        }
    }
    if (const CURLcode code = call_.sink.prepare(); code != CURLE_OK) {
        fail(code, call_.sink.failure());
        return false;
    }
    try {
        progress_ = settings_.progress;
    } catch (...) {
        fail(CURLE_OUT_OF_MEMORY, "the progress function could not be stored");
        return false;
    }
    ensure_global_init();
    start_ = Clock::now();
    attempts_ = 1;
    return true;
}

// The address checks every hop passes before it may go out: an http or
// https address, no way back from https to http, a CA directory that can be
// read, and a request libcurl can send whole.
bool Transfer::allowed(const Hop& hop, bool first, bool was_https, Failure& why) const noexcept
{
    const auto fail = [&why](CURLcode code, std::string_view reason) {
        why.code = code;
        set_text(why.reason, reason);
    };
    // libcurl reads the address as a C string: a NUL would silently cut it.
    if (hop.url.find('\0') != std::string::npos) {
        fail(CURLE_URL_MALFORMAT, "address holds a NUL byte");
        return false;
    }
    const Scheme scheme = scheme_of(hop.url);
    if (scheme == Scheme::none) {
        fail(CURLE_URL_MALFORMAT, "address does not start with http:// or https://");
        return false;
    }
    // Refused here rather than by libcurl, so that no request counts as
    // made (lasturl stays empty).
    if (scheme == Scheme::other) {
        fail(CURLE_UNSUPPORTED_PROTOCOL, first ? "address names a scheme other than http or https"
                                               : "redirect to a scheme other than http or https refused");
        return false;
    }
    if (was_https && scheme == Scheme::http) {
        fail(CURLE_UNSUPPORTED_PROTOCOL, "redirect from https to http refused");
        return false;
    }
    // OpenSSL opens a CA directory only when a chain needs an issuer, so one
    // that cannot be read would pass for a failed check; it is reported the
    // way libcurl reports a CA file it cannot read.
    if (scheme == Scheme::https && settings_.validatessl && !settings_.capath.value.empty() &&
        !is_readable_directory(settings_.capath.value)) {
        fail(CURLE_SSL_CACERT_BADFILE, "CA directory cannot be read");
        return false;
    }
    const std::size_t size = request_size(settings_, hop.url, hop.type, hop.origin_bound).bytes;
    const std::size_t most = scheme == Scheme::http ? most_request_http : most_request_https;
    if (size > most) {
        fail(CURLE_BAD_FUNCTION_ARGUMENT, joined({"request too large: ", number(static_cast<std::int64_t>(size)),
                                                  " bytes of header lines, user agent and address, the most is ",
                                                  number(static_cast<std::int64_t>(most))}));
        return false;
    }
    return true;
}

bool Transfer::start_hop(CURL* handle) noexcept
{
    was_https_ = was_https_ || scheme_of(hop_.url) == Scheme::https;
    left_ = settings_.timeoutms;
    if (settings_.timeoutms > 0) {
        left_ -= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
        if (left_ <= 0) {
            fail(CURLE_OPERATION_TIMEDOUT,
                 joined({"time limit of ", number(settings_.timeoutms), " ms ran out between redirects"}));
            return false;
        }
    }
    if (handle == nullptr) {
        fail(CURLE_FAILED_INIT, "no libcurl handle could be made");
        return false;
    }
    AnswerRules rules;
    rules.bodylimit = settings_.bodylimit > 0 ? static_cast<std::uint64_t>(settings_.bodylimit) : 0;
    rules.redirects = settings_.followredirects > 0 ? this : nullptr;
    rules.head = hop_.method == "HEAD";
    rules.decoding = settings_.compressed;
    rules.stallms = settings_.stalltimeout > 0 ? settings_.stalltimeout : 0;
    rules.progress = progress_ ? this : nullptr;
    rules.sends = hop_.body != nullptr;
    answer_.emplace(call_.sink, rules);
    next_.reset();
    errors_[0] = '\0';
    lines_ = {};
    handle_ = handle;
    client_.handle = handle;
    return configure(handle);
}

// Sets every option of one hop from the settings alone: the handle is new
// or has just been reset, so nothing of an earlier hop is left.
bool Transfer::configure(CURL* handle) noexcept
{
    const curl_slist* lines = nullptr;
    const bool own_type = hop_.body != nullptr && hop_.body->own_type();
    if (!build_lines(settings_, hop_.type, hop_.body != nullptr, own_type, hop_.origin_bound, lines_, lines)) {
        fail(CURLE_OUT_OF_MEMORY, "request headers could not be stored");
        return false;
    }
    Options options(handle);
    options.set(CURLOPT_ERRORBUFFER, errors_.data())
        .set(CURLOPT_URL, hop_.url.c_str())
        // An HTTP client must not be talked into reading local files or
        // speaking other protocols.
        .set(CURLOPT_PROTOCOLS_STR, "http,https")
        // Handles run on several threads at once; libcurl must not use signals.
        .set(CURLOPT_NOSIGNAL, 1L);
    if (lines != nullptr) {
        options.set(CURLOPT_HTTPHEADER, const_cast<curl_slist*>(lines));
    }
    if (!settings_.agent.value.empty()) {
        options.set(CURLOPT_USERAGENT, settings_.agent.value.c_str());
    }
    // A request HTTP/2 could not carry as one header block goes over
    // HTTP/1.1, which takes it whole.
    if (scheme_of(hop_.url) == Scheme::https &&
        request_size(settings_, hop_.url, hop_.type, hop_.origin_bound).fields > most_request_https) {
        options.set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    }
    if (settings_.timeoutms > 0) {
        options.set(CURLOPT_TIMEOUT_MS, as_long(left_));
    }
    if (settings_.connecttimeout > 0) {
        options.set(CURLOPT_CONNECTTIMEOUT_MS, as_long(settings_.connecttimeout));
    }
    if (!settings_.validatessl) {
        options.set(CURLOPT_SSL_VERIFYPEER, 0L).set(CURLOPT_SSL_VERIFYHOST, 0L);
    }
    // An https proxy is held to the checks a server is.
    if (!settings_.validatessl) {
        options.set(CURLOPT_PROXY_SSL_VERIFYPEER, 0L).set(CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
    }
    // A CA file or directory of the caller's replaces the system store
    // rather than adding to it; both given, both are used.
    const std::string& cafile = settings_.cafile.value;
    const std::string& capath = settings_.capath.value;
    if (!cafile.empty() || !capath.empty()) {
        options.set(CURLOPT_CAINFO, cafile.empty() ? nullptr : cafile.c_str())
            .set(CURLOPT_CAPATH, capath.empty() ? nullptr : capath.c_str())
            .set(CURLOPT_PROXY_CAINFO, cafile.empty() ? nullptr : cafile.c_str())
            .set(CURLOPT_PROXY_CAPATH, capath.empty() ? nullptr : capath.c_str());
    }
    if (ca_check_.stamps != nullptr && !cafile.empty() && settings_.validatessl) {
        ca_check_.cafile = &cafile;
        check_ca_file(handle, ca_check_);
    }
    const ProxySetting& proxy = settings_.proxy;
    if (proxy.chosen) {
        // The login on its own, so that it goes to the proxy alone.
        options.set(CURLOPT_PROXY, proxy.url.c_str());
        if (!proxy.user.empty() || !proxy.password.empty()) {
            options.set(CURLOPT_PROXYUSERNAME, proxy.user.c_str()).set(CURLOPT_PROXYPASSWORD, proxy.password.c_str());
        }
    }
    // A proxy of the caller's replaces the environment's as a whole: its
    // NO_PROXY, which libcurl would apply to any proxy, goes with it.
    if (proxy.listed || proxy.chosen) {
        options.set(CURLOPT_NOPROXY, proxy.listed ? proxy.direct.value.c_str() : "");
    }
    if (hop_.origin_bound) {
        present_client_cert(options, settings_.clientcert, cert_);
    }
    // A handle kept from a request with cookies on still belongs to the
    // store: it leaves it while they are off.
    if (CURLSH* const store = client_.cookiestore.share.get()) {
        options.set(CURLOPT_SHARE, settings_.cookies ? store : nullptr);
        if (settings_.cookies) {
            // No file: this turns the handle's cookie engine on, over the
            // store it has joined.
            options.set(CURLOPT_COOKIEFILE, "");
        }
    }
    if (settings_.compressed) {
        // libcurl asks for the codings the client undoes itself, and leaves
        // the body as it came.
        if (const char* codings = accepted_encodings(); *codings != '\0') {
            options.set(CURLOPT_ACCEPT_ENCODING, codings);
        }
        options.set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    }
    if (hop_.method == "HEAD") {
        options.set(CURLOPT_NOBODY, 1L);
    } else if (hop_.body != nullptr) {
        if (!hop_.body->attach(options)) {
            fail(options.result() != CURLE_OK ? options.result() : CURLE_OUT_OF_MEMORY,
                 options.result() != CURLE_OK ? options.refusal() : hop_.body->failure());
            return false;
        }
        if (hop_.method != "POST") {
            options.set(CURLOPT_CUSTOMREQUEST, hop_.method.data());
        }
    } else if (hop_.method != "GET") {
        options.set(CURLOPT_CUSTOMREQUEST, hop_.method.data());
    }
    answer_->attach(options);
    if (options.result() != CURLE_OK) {
        fail(options.result(), options.refusal());
        return false;
    }
    return true;
}

// At the end of a followed status's head: the redirect rules and the next
// hop's own checks decide whether it is followed. Either way the decision
// stands for finish_hop().
bool Transfer::follows(long status, const std::string* location) noexcept
{
    // Whose origin the caller's lines and certificate are for matters only
    // while some go along; it is worked out once, at the first redirect
    // that needs it.
    const bool lines =
        hop_.origin_bound && (settings_.headerlist.lines || settings_.clientcert.source != ClientCert::Source::none);
    if (lines && !first_origin_) {
        try {
            first_origin_ = origin_of(call_.url);
        } catch (...) {
            first_origin_.emplace(); // unknown: no later hop matches it
        }
    }
    static const Origin none;
    // libcurl has printed this hop's address already, which spares parsing
    // it for the common Location, a path on the same origin.
    char* printed = nullptr;
    if (curl_easy_getinfo(handle_, CURLINFO_EFFECTIVE_URL, &printed) != CURLE_OK || printed == nullptr) {
        printed = nullptr;
    }
    const HopState state{first_origin_ ? *first_origin_ : none,
                         hop_.url,
                         hop_.method,
                         lines,
                         was_https_,
                         followed_,
                         settings_.followredirects,
                         printed == nullptr ? std::string_view() : std::string_view(printed),
                         &parsed_};
    NextHop next = next_hop(status, location, state);
    if (next.kind == NextHop::Kind::follow) {
        const Hop candidate{next.url, next.method, next.keeps_body ? hop_.body : nullptr,
                            next.keeps_body ? hop_.type : std::string_view(), next.origin_bound};
        if (Failure why; !allowed(candidate, false, was_https_, why)) {
            next.kind = NextHop::Kind::refused;
            next.code = why.code;
            next.reason = std::move(why.reason);
        }
    }
    const bool follow = next.kind == NextHop::Kind::follow;
    next_ = std::move(next);
    return follow;
}

// Fills the result from one hop's answer, and says which limit ended it
// when one did.
void Transfer::collect(CURLcode code) noexcept
{
    code_ = code;
    status_ = answer_->status();
    headers_ = std::move(answer_->headers());
    curl_off_t ready = 0;
    curl_easy_getinfo(handle_, CURLINFO_PRETRANSFER_TIME_T, &ready);
    const bool connected = ready > 0 || answer_->answered();
    connected_ = connected_ || connected;
    const Exchange::Stop stop = answer_->stop();
    own_stop_ = own_stop_ || (stop != Exchange::Stop::none && stop != Exchange::Stop::redirect_dropped);
    switch (stop) {
    case Exchange::Stop::header_ceiling:
        fail(CURLE_RECV_ERROR, "response header and trailer lines passed 300 KiB");
        return;
    case Exchange::Stop::body_limit:
        fail(CURLE_FILESIZE_EXCEEDED,
             joined({"response body passed the body limit of ", number(settings_.bodylimit), " bytes"}));
        return;
    case Exchange::Stop::stalled:
        fail(CURLE_OPERATION_TIMEDOUT, joined({"no data moved for ", number(settings_.stalltimeout), " ms"}));
        return;
    case Exchange::Stop::sink: fail(CURLE_WRITE_ERROR, call_.sink.failure()); return;
    case Exchange::Stop::redirect_dropped: code_ = CURLE_OK; return;
    case Exchange::Stop::decoding: fail(CURLE_BAD_CONTENT_ENCODING, answer_->decoding_failure()); return;
    case Exchange::Stop::progress:
        fail(CURLE_ABORTED_BY_CALLBACK,
             thrown_ ? "the progress function threw an exception" : "stopped by the progress function");
        return;
    case Exchange::Stop::none: break;
    }
    std::string_view words = errors_[0] != '\0' ? errors_.data() : curl_easy_strerror(code);
    // A failure on the way through a proxy names it, and a refusal of the
    // proxy's is not tried again.
    std::string through;
    if (code != CURLE_OK) {
        long connect_status = 0;
        long proxy_verify = 0;
        curl_easy_getinfo(handle_, CURLINFO_HTTP_CONNECTCODE, &connect_status);
        curl_easy_getinfo(handle_, CURLINFO_PROXY_SSL_VERIFYRESULT, &proxy_verify);
        own_stop_ = own_stop_ || refused_by_proxy(code, connect_status, proxy_verify);
        through = proxy_failure(settings_.proxy, code, words, connect_status, proxy_verify);
        if (!through.empty()) {
            words = through;
        }
    }
    std::string certificate;
    if (code == CURLE_SSL_CERTPROBLEM && settings_.clientcert.source != ClientCert::Source::none) {
        certificate = client_cert_problem(settings_.clientcert, cert_, words);
        words = certificate;
    }
    // A body that could not be read ends the transfer from the read
    // callback; one that went out whole may still have changed meanwhile.
    const bool body_failed =
        hop_.body != nullptr &&
        (!hop_.body->failure().empty() ? code == CURLE_ABORTED_BY_CALLBACK || code == CURLE_SEND_FAIL_REWIND
                                       : code == CURLE_OK && !hop_.body->unchanged());
    if (body_failed) {
        fail(CURLE_READ_ERROR, hop_.body->failure());
    } else if (code == CURLE_OPERATION_TIMEDOUT) {
        // During connecting libcurl applies the smaller of the two limits.
        if (!connected && settings_.connecttimeout > 0 &&
            (settings_.timeoutms <= 0 || settings_.connecttimeout <= left_)) {
            fail(code, joined({"connect limit of ", number(settings_.connecttimeout), " ms ran out: ", words}));
        } else if (settings_.timeoutms > 0) {
            fail(code, joined({"time limit of ", number(settings_.timeoutms), " ms ran out: ", words}));
        } else {
            fail(code, words);
        }
    } else if (code != CURLE_OK) {
        fail(code, words);
    } else if (answer_->headers_lost()) {
        fail(CURLE_OUT_OF_MEMORY, "response headers could not be stored");
    } else if (!answer_->decoded_whole()) {
        fail(CURLE_BAD_CONTENT_ENCODING, answer_->decoding_failure());
    }
}

// libcurl 7.88's curl_easy_reset() forgets the handle's list of cookie
// files without freeing it: it is freed here, before the driver resets the
// handle. The store itself, in the share handle, is not touched.
void Transfer::release_hop() noexcept
{
    if (handle_ != nullptr && client_.cookiestore.share) {
        curl_easy_setopt(handle_, CURLOPT_COOKIEFILE, static_cast<const char*>(nullptr));
    }
}

bool Transfer::finish_hop(CURLcode code) noexcept
{
    client_.handle = nullptr;
    release_hop();
    if (code == CURLE_URL_MALFORMAT) {
        // libcurl refuses an address it cannot parse before connecting: no
        // request was made, and lasturl still names the last one.
        fail(code, "address cannot be read as a URL");
        handle_ = nullptr;
        return false;
    }
    set_text(lasturl_, hop_.url);
    collect(code);
    if (code_ != CURLE_OK || !next_ || next_->kind == NextHop::Kind::final) {
        report_end();
        handle_ = nullptr;
        return false;
    }
    handle_ = nullptr;
    if (next_->kind == NextHop::Kind::refused) {
        fail(next_->code, next_->reason);
        return false;
    }

    // ---- The next hop, under the redirect rules ----
    hop_.url = std::move(next_->url);
    hop_.method = next_->method;
    hop_.origin_bound = next_->origin_bound;
    if (!next_->keeps_body) {
        hop_.body = nullptr;
        hop_.type = {};
    } else if (hop_.body != nullptr && !hop_.body->rewind()) {
        fail(CURLE_READ_ERROR, hop_.body->failure());
        return false;
    }
    ++followed_;
    return true;
}

void Transfer::stop(CURLcode code, std::string_view reason) noexcept
{
    if (handle_ != nullptr) {
        collect(code);
        release_hop();
        set_text(lasturl_, hop_.url);
        report_end();
        handle_ = nullptr;
        client_.handle = nullptr;
    }
    own_stop_ = true;
    fail(code, reason);
}

bool Transfer::report(const Progress& progress) noexcept
{
    try {
        return progress_(progress);
    } catch (...) {
        thrown_ = std::current_exception();
        return false;
    }
}

void Transfer::report_end() noexcept
{
    if (progress_ && answer_ && !thrown_) {
        (void)report(answer_->progress());
    }
}

std::optional<std::chrono::milliseconds> Transfer::retry_wait() noexcept
{
    if (attempts_ > settings_.retries || thrown_) {
        return std::nullopt;
    }
    const TryEnd end{code_, status_, call_.method, connected_, own_stop_, !call_.sink.restartable()};
    if (!retryable(end)) {
        return std::nullopt;
    }
    std::optional<std::chrono::milliseconds> wait;
    if (status_ == 429 || status_ == 503) {
        for (const auto& [name, value] : headers_) {
            if (iequals(name, "Retry-After")) {
                wait = retry_after(value, std::time(nullptr));
                break;
            }
        }
    }
    if (!wait) {
        wait = jittered_wait(attempts_, settings_.retrydelay, unit_random());
    }
    // The whole request, waits included, stays within its time limit.
    if (settings_.timeoutms > 0 && Clock::now() + *wait >= start_ + std::chrono::milliseconds(settings_.timeoutms)) {
        return std::nullopt;
    }
    return wait;
}

bool Transfer::restart() noexcept
{
    ++attempts_;
    try {
        hop_ = {call_.url, call_.method, call_.body, call_.type, true};
    } catch (...) {
        fail(CURLE_OUT_OF_MEMORY, "the address could not be stored");
        return false;
    }
    followed_ = 0;
    was_https_ = false;
    next_.reset();
    parsed_.reset();
    connected_ = false;
    own_stop_ = false;
    // The result describes the last try alone.
    code_ = CURLE_OK;
    reason_.clear();
    status_ = 0;
    headers_.clear();
    lasturl_.clear();
    if (call_.body != nullptr && !call_.body->rewind()) {
        fail(CURLE_READ_ERROR, call_.body->failure());
        return false;
    }
    if (const CURLcode code = call_.sink.restart(); code != CURLE_OK) {
        fail(code, call_.sink.failure());
        return false;
    }
    return true;
}

void Transfer::end() noexcept
{
    client_.rescode = code_;
    client_.errortext = std::move(reason_);
    if (reentry_) {
        return; // the running request's fields are its own
    }
    if (began_) {
        std::string why;
        if (close_cookies(client_.cookiestore, settings_, why) != CURLE_OK && client_.rescode == CURLE_OK) {
            client_.rescode = CURLE_WRITE_ERROR;
            client_.errortext = printable(why);
        }
    }
    if (code_ == CURLE_OK && began_) {
        // The sink's last word: download() puts its file in place here.
        if (const CURLcode code = call_.sink.finish(status_); code != CURLE_OK) {
            client_.rescode = code;
            client_.errortext = printable(call_.sink.failure());
        }
    }
    client_.httpstatus = status_;
    client_.responseheaders = std::move(headers_);
    client_.lasturl = std::move(lasturl_);
    client_.bodybytes = call_.sink.delivered(client_.rescode == CURLE_OK);
    client_.attempts = attempts_;
    if (began_) {
        client_.running = false;
        client_.after_request();
    }
}

} // namespace tarsek::detail
