#include "hops.hpp"
#include "text.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace tarsek::detail {

Scheme scheme_of(std::string_view url) noexcept
{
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
    if (iequals(name, "http")) {
        return Scheme::http;
    }
    return iequals(name, "https") ? Scheme::https : Scheme::other;
}

namespace {

struct TextCleanup {
    void operator()(char* text) const noexcept { curl_free(text); }
};

// One part of a parsed address; empty when it has none.
std::string part_of(CURLU& parsed, CURLUPart which, unsigned flags)
{
    char* text = nullptr;
    if (curl_url_get(&parsed, which, &text, flags) != CURLUE_OK) {
        return {};
    }
    const std::unique_ptr<char, TextCleanup> owned(text);
    return text;
}

} // namespace

ParsedUrl parse(const std::string& url)
{
    ParsedUrl parsed(curl_url());
    if (parsed && curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        parsed.reset();
    }
    return parsed;
}

std::string resolve(CURLU& base, const std::string& location)
{
    // The flags libcurl itself follows with: blanks and bytes beyond ASCII
    // in a Location are percent-encoded rather than refused.
    if (curl_url_set(&base, CURLUPART_URL, location.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK) {
        return {};
    }
    return part_of(base, CURLUPART_URL, 0);
}

std::string resolve(const std::string& base, const std::string& location)
{
    const ParsedUrl parsed = parse(base);
    return parsed ? resolve(*parsed, location) : std::string();
}

Origin origin_of(CURLU& parsed)
{
    const auto lower = [](std::string text) {
        std::transform(text.begin(), text.end(), text.begin(),
                       [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
        return text;
    };
    return {lower(part_of(parsed, CURLUPART_SCHEME, 0)), lower(part_of(parsed, CURLUPART_HOST, 0)),
            part_of(parsed, CURLUPART_PORT, CURLU_DEFAULT_PORT)};
}

Origin origin_of(const std::string& url)
{
    const ParsedUrl parsed = parse(url);
    return parsed ? origin_of(*parsed) : Origin{};
}

bool is_followed_status(long status) noexcept
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

NextMethod method_after(long status, std::string_view method) noexcept
{
    if ((status == 301 || status == 302) && method == "POST") {
        return {"GET", false};
    }
    if (status == 303 && method != "HEAD") {
        return {"GET", false};
    }
    return {method, true};
}

namespace {

NextHop refused(CURLcode code, std::string reason)
{
    NextHop next;
    next.kind = NextHop::Kind::refused;
    next.code = code;
    next.reason = std::move(reason);
    return next;
}

} // namespace

NextHop next_hop(long status, const std::string* location, const HopState& hop) noexcept
{
    if (hop.most <= 0 || !is_followed_status(status) || location == nullptr) {
        return {};
    }
    try {
        if (hop.followed >= hop.most) {
            return refused(CURLE_TOO_MANY_REDIRECTS,
                           joined({"more than ", number(hop.most), hop.most == 1 ? " redirect" : " redirects"}));
        }
        NextHop next;
        next.kind = NextHop::Kind::follow;
        ParsedUrl own;
        CURLU* at = hop.parsed;
        if (at == nullptr) {
            own = parse(hop.url);
            at = own.get();
        }
        if (at != nullptr) {
            next.url = resolve(*at, *location);
        }
        if (next.url.empty()) {
            return refused(CURLE_URL_MALFORMAT, "the redirect's Location cannot be read as an address");
        }
        const Scheme scheme = scheme_of(next.url);
        if (scheme != Scheme::http && scheme != Scheme::https) {
            return refused(CURLE_UNSUPPORTED_PROTOCOL, "redirect to a scheme other than http or https refused");
        }
        if (hop.was_https && scheme == Scheme::http) {
            return refused(CURLE_UNSUPPORTED_PROTOCOL, "redirect from https to http refused");
        }
        const NextMethod method = method_after(status, hop.method);
        next.method = method.method;
        next.keeps_body = method.keeps_body;
        // The foreign server chose every address from here on: once the
        // lines stop, they stay off.
        next.origin_bound = hop.origin_bound && origin_of(*at) == hop.first_origin;
        return next;
    } catch (const std::bad_alloc&) {
        return refused(CURLE_OUT_OF_MEMORY, "the redirect address could not be stored");
    }
}

} // namespace tarsek::detail
