// The setting operations: each records its value, or the reason it must not
// be used, beside the value in the object's settings. None touches libcurl's
// transfer machinery; every one takes effect at the next request.
#include "cookies.hpp"
#include "header_list.hpp"
#include "proxy.hpp"
#include "tarsek/curl.hpp"
#include "text.hpp"

#include <new>
#include <string>
#include <utility>

namespace tarsek {
namespace {

// Stores a setting's text, or says why it must not be used: `refused`, the
// reason it must never reach libcurl, or memory ran out for the copy.
void store_text(detail::Text& to, const std::string& text, const char* refused, const char* memory_reason) noexcept
{
    if (refused != nullptr) {
        to = {{}, {CURLE_BAD_FUNCTION_ARGUMENT, refused}};
        return;
    }
    try {
        to.value = text;
        to.refusal = {};
    } catch (...) {
        to = {{}, {CURLE_OUT_OF_MEMORY, memory_reason}};
    }
}

} // namespace

Curl& Curl::header(const std::string& key, const std::string& value)
{
    detail::HeaderList& list = settings.headerlist;
    if (list.refusal.code != CURLE_OK) {
        return *this; // already failing closed until clearheader()
    }
    if (key.empty()) {
        list.refusal = {CURLE_BAD_FUNCTION_ARGUMENT, "header key is empty"};
        return *this;
    }
    // A key that is not a token could change which header goes out: libcurl
    // reads a line's name up to its first colon.
    if (!detail::is_token(key)) {
        list.refusal = {CURLE_BAD_FUNCTION_ARGUMENT, "header key holds a character that is not allowed"};
        return *this;
    }
    if (const char* refused = detail::refused_value(value, "header value")) {
        list.refusal = {CURLE_BAD_FUNCTION_ARGUMENT, refused};
        return *this;
    }
    bool stored = false;
    try {
        // A value of blanks alone is an empty one. libcurl drops its own
        // header for "Name: " with nothing after the blank, but sends
        // "Host: " as an empty Host line; only "Host:", spelled just so,
        // drops that one.
        const bool empty = detail::is_blank(value);
        const bool no_host = empty && detail::iequals(key, "Host");
        stored = detail::append_line(list, no_host ? "Host:" : (key + ": " + (empty ? "" : value)).c_str());
    } catch (const std::bad_alloc&) {
        stored = false;
    }
    if (!stored) {
        list.refusal = {CURLE_OUT_OF_MEMORY, "a header line could not be stored"};
    } else if (detail::iequals(key, "Content-Length") || detail::iequals(key, "Transfer-Encoding")) {
        list.framing = true; // such a line is never sent: the framing is the client's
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
    store_text(settings.agent, text, detail::refused_value(text, "user-agent text"),
               "user-agent text could not be stored");
    return *this;
}

Curl& Curl::timeout(std::int64_t ms)
{
    settings.timeoutms = ms;
    return *this;
}

Curl& Curl::connecttimeout(std::int64_t ms)
{
    settings.connecttimeout = ms;
    return *this;
}

Curl& Curl::stalltimeout(std::int64_t ms)
{
    settings.stalltimeout = ms;
    return *this;
}

Curl& Curl::sslvalidate(bool flag)
{
    settings.validatessl = flag;
    return *this;
}

Curl& Curl::cafile(const std::string& path)
{
    store_text(settings.cafile, path, path.find('\0') != std::string::npos ? "CA file path holds a NUL byte" : nullptr,
               "CA file path could not be stored");
    return *this;
}

Curl& Curl::capath(const std::string& dir)
{
    store_text(settings.capath, dir,
               dir.find('\0') != std::string::npos ? "CA directory path holds a NUL byte" : nullptr,
               "CA directory path could not be stored");
    return *this;
}

Curl& Curl::bodylimit(std::int64_t bytes)
{
    settings.bodylimit = bytes;
    return *this;
}

Curl& Curl::followredirects(long max)
{
    settings.followredirects = max;
    return *this;
}

Curl& Curl::keepalive(bool flag)
{
    settings.keepalive = flag;
    // A request running now (this is its sink, say) still uses the handle;
    // it goes when that request ends.
    if (!flag && !running) {
        kept.reset();
        keptmulti.reset();
        keptca.clear();
    }
    return *this;
}

Curl& Curl::retries(long n)
{
    settings.retries = n;
    return *this;
}

Curl& Curl::retrydelay(std::int64_t ms)
{
    settings.retrydelay = ms;
    return *this;
}

Curl& Curl::progress(std::function<bool(const Progress&)> report)
{
    // The running request, if any, reports through its own copy.
    settings.progress = std::move(report);
    return *this;
}

Curl& Curl::compressed(bool flag)
{
    settings.compressed = flag;
    return *this;
}

Curl& Curl::proxy(const std::string& url)
{
    detail::ProxySetting& to = settings.proxy;
    to.chosen = true;
    try {
        to.refusal = detail::read_proxy(url, to);
    } catch (...) {
        to.refusal = {CURLE_OUT_OF_MEMORY, "proxy address could not be stored"};
    }
    return *this;
}

Curl& Curl::noproxy(const std::string& hosts)
{
    settings.proxy.listed = true;
    store_text(settings.proxy.direct, hosts,
               hosts.find('\0') != std::string::npos ? "no-proxy list holds a NUL byte" : nullptr,
               "no-proxy list could not be stored");
    return *this;
}

Curl& Curl::clearproxy()
{
    settings.proxy = {};
    return *this;
}

Curl& Curl::clientcert(const std::string& certpath, const std::string& keypath, const std::string& password)
{
    detail::ClientCert& to = settings.clientcert;
    to = {};
    if (certpath.empty()) {
        to.refusal = {CURLE_BAD_FUNCTION_ARGUMENT, "client certificate path is empty"};
        return *this;
    }
    if (certpath.find('\0') != std::string::npos || keypath.find('\0') != std::string::npos) {
        to.refusal = {CURLE_BAD_FUNCTION_ARGUMENT, "client certificate or key path holds a NUL byte"};
        return *this;
    }
    if (password.find('\0') != std::string::npos) {
        to.refusal = {CURLE_BAD_FUNCTION_ARGUMENT, "client key password holds a NUL byte"};
        return *this;
    }
    const auto ends_with = [&certpath](std::string_view tail) {
        return certpath.size() >= tail.size() &&
               detail::iequals(std::string_view(certpath).substr(certpath.size() - tail.size()), tail);
    };
    try {
        to.source = detail::ClientCert::Source::files;
        to.cert = certpath;
        to.key = keypath;
        to.password = password;
        to.pkcs12 = keypath.empty() && (ends_with(".p12") || ends_with(".pfx"));
    } catch (...) {
        to = {};
        to.refusal = {CURLE_OUT_OF_MEMORY, "client certificate could not be stored"};
    }
    return *this;
}

Curl& Curl::clientcertdata(std::string certpem, std::string keypem, std::string password)
{
    detail::ClientCert& to = settings.clientcert;
    to = {};
    if (certpem.empty()) {
        to.refusal = {CURLE_BAD_FUNCTION_ARGUMENT, "client certificate is empty"};
        return *this;
    }
    if (password.find('\0') != std::string::npos) {
        to.refusal = {CURLE_BAD_FUNCTION_ARGUMENT, "client key password holds a NUL byte"};
        return *this;
    }
    to.source = detail::ClientCert::Source::memory;
    to.cert = std::move(certpem);
    to.key = std::move(keypem);
    to.password = std::move(password);
    return *this;
}

Curl& Curl::clearclientcert()
{
    settings.clientcert = {};
    return *this;
}

Curl& Curl::cookies(bool flag)
{
    settings.cookies = flag;
    if (!flag) {
        settings.cookiefile = {};
        cookiestore.load = false;
        cookiestore.saved = false;
        detail::empty_cookies(cookiestore, running);
    }
    return *this;
}

Curl& Curl::cookiefile(const std::string& path)
{
    settings.cookies = true;
    store_text(settings.cookiefile, path,
               path.find('\0') != std::string::npos ? "cookie file path holds a NUL byte" : nullptr,
               "cookie file path could not be stored");
    cookiestore.load = !settings.cookiefile.value.empty();
    cookiestore.saved = false;
    return *this;
}

Curl& Curl::clearcookies()
{
    cookiestore.load = false;
    cookiestore.saved = false; // the file is written at the next request
    detail::empty_cookies(cookiestore, running);
    return *this;
}

Curl& Curl::clearheader()
{
    // libcurl reads the lines of a running request until it ends: they are
    // kept until then.
    if (running) {
        detail::retire(retired, std::move(settings.headerlist));
    }
    settings.headerlist = {};
    return *this;
}

Curl& Curl::clearuseragent()
{
    settings.agent = {};
    return *this;
}

} // namespace tarsek
