/*
 * Decides what follows a redirect answer, leaving to libcurl's URL parser the addresses that plain
 * string handling cannot settle. next_hop() brings the rules together: it tries resolve_path(),
 * which only joins text, and falls back to parse() and resolve() when that comes back empty. The
 * new address must then pass the scheme checks before method_after() and the origin comparison
 * fill in the rest. A parsed address can travel between hops through HopState, and resolve()
 * rewrites it in place, so the order of these calls matters.
 */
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
    // libcurl allocated the text, so curl_free() has to release it. The returned string is built
    // before `owned` is destroyed, and the text is freed even if that copy throws.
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
    // `base` has already taken on the resolved address here, so a caller that still needs the old
    // one must pass a separate parse, as the overload below does.
    return part_of(base, CURLUPART_URL, 0);
}

std::string resolve(const std::string& base, const std::string& location)
{
    const ParsedUrl parsed = parse(base);
    return parsed ? resolve(*parsed, location) : std::string();
}

std::string resolve_path(std::string_view printed, std::string_view location)
{
    const auto plain = [](std::string_view text) {
        return std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7f && c != '\\'; });
    };
    // libcurl prints an address with its path, so the origin ends at the
    // first '/' after the scheme.
    const std::size_t scheme_end = printed.find("://");
    const std::size_t path = scheme_end == std::string_view::npos ? scheme_end : printed.find('/', scheme_end + 3);
    if (path == std::string_view::npos || path == scheme_end + 3 || !plain(printed.substr(0, path)) ||
        printed.substr(scheme_end + 3, path - scheme_end - 3).find_first_of("?#") != std::string_view::npos) {
        return {};
    }
    // "//host" names another origin; blanks, bytes beyond ASCII and '\\'
    // are libcurl's to encode or refuse.
    if (location.empty() || location[0] != '/' || (location.size() > 1 && location[1] == '/') || !plain(location)) {
        return {};
    }
    // libcurl drops an empty query or fragment.
    const std::size_t query = location.find('?');
    const std::size_t fragment = location.find('#');
    // `location` is not empty here, so size() - 1 cannot wrap to npos and match a missing
    // fragment. "/a?", "/a#" and "/a?#f" are all left to resolve(), while a '?' after the '#'
    // belongs to the fragment and is let through.
    if (fragment == location.size() - 1 || (query != std::string_view::npos && query < fragment &&
                                            (query == location.size() - 1 || location[query + 1] == '#'))) {
        return {};
    }
    // Dot segments, spelled out or encoded, are libcurl's to remove.
    const std::string_view path_part = location.substr(0, std::min(query, fragment));
    // `at` stands on the slash before the segment being checked. "/a/../b" yields "a", then "..",
    // and ends there; a trailing slash yields an empty segment, which passes.
    for (std::size_t at = 0; at != std::string_view::npos;) {
        const std::size_t next = path_part.find('/', at + 1);
        const std::string_view segment =
            path_part.substr(at + 1, next == std::string_view::npos ? next : next - at - 1);
        if (segment == "." || segment == ".." || segment.find("%2e") != std::string_view::npos ||
            segment.find("%2E") != std::string_view::npos) {
            return {};
        }
        at = next;
    }
    std::string next(printed.substr(0, path));
    next.append(location);
    return next;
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

// A POST answered with 302 becomes a GET without its body, while a PUT keeps both; after 303 only
// HEAD stays as it was. The returned view is either a literal or `method` itself, so the caller's
// text must outlive it.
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
    // A default NextHop is final, so the answer is kept as the request's own.
    if (hop.most <= 0 || !is_followed_status(status) || location == nullptr) {
        return {};
    }
    try {
        // `followed` counts the redirects before this hop: with `most` 2, the third one is
        // refused.
        if (hop.followed >= hop.most) {
            return refused(CURLE_TOO_MANY_REDIRECTS,
                           joined({"more than ", number(hop.most), hop.most == 1 ? " redirect" : " redirects"}));
        }
        NextHop next;
        next.kind = NextHop::Kind::follow;
        ParsedUrl own;
        ParsedUrl& at = hop.parsed != nullptr ? *hop.parsed : own;
        next.url = resolve_path(hop.printed, *location);
        // A path on this hop's origin: the origin, and so what stays with
        // the first one, does not change.
        const bool same_origin = !next.url.empty();
        // The cached parse still describes the old address, so it is dropped; a later hop that
        // needs one parses its own `url` afresh.
        if (same_origin) {
            at.reset();
        } else {
            if (!at) {
                at = parse(hop.url);
            }
            if (at) {
                next.url = resolve(*at, *location);
            }
        }
        if (next.url.empty()) {
            return refused(CURLE_URL_MALFORMAT, "the redirect's Location cannot be read as an address");
        }
        const Scheme scheme = scheme_of(next.url);
        if (scheme != Scheme::http && scheme != Scheme::https) {
            return refused(CURLE_UNSUPPORTED_PROTOCOL, "redirect to a scheme other than http or https refused");
        }
        // `was_https` also covers earlier hops, so one https address anywhere in the chain rules
        // out http from then on.
        if (hop.was_https && scheme == Scheme::http) {
            return refused(CURLE_UNSUPPORTED_PROTOCOL, "redirect from https to http refused");
        }
        const NextMethod method = method_after(status, hop.method);
        next.method = method.method;
        next.keeps_body = method.keeps_body;
        // The foreign server chose every address from here on: once the
        // lines stop, they stay off.
        next.origin_bound = hop.origin_bound && (same_origin || origin_of(*at) == hop.first_origin);
        return next;
    } catch (const std::bad_alloc&) {
        return refused(CURLE_OUT_OF_MEMORY, "the redirect address could not be stored");
    }
}

} // namespace tarsek::detail
