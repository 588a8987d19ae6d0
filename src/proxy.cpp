// Reading a proxy address into its parts, and wording the failures that
// happen on the way through a proxy.
#include "proxy.hpp"
#include "hops.hpp"
#include "text.hpp"

#include <curl/curl.h>

#include <memory>
#include <tuple>

namespace tarsek::detail {
namespace {

struct TextCleanup {
    void operator()(char* text) const noexcept { curl_free(text); }
};

// One part of a parsed proxy address; empty when it has none.
std::string part(CURLU& parsed, CURLUPart which, unsigned flags = 0)
{
    char* text = nullptr;
    if (curl_url_get(&parsed, which, &text, flags) != CURLUE_OK) {
        return {};
    }
    const std::unique_ptr<char, TextCleanup> owned(text);
    return text;
}

// `url` as libcurl parses a proxy's address, whatever its scheme; null
// when it cannot.
ParsedUrl parse_proxy(const std::string& url)
{
    ParsedUrl parsed(curl_url());
    if (parsed && curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        parsed.reset();
    }
    return parsed;
}

// The port libcurl uses when the address names none.
std::string_view default_port(std::string_view url)
{
    return url.substr(0, url.find(':')) == "https" ? "443" : "1080";
}

} // namespace

Refusal read_proxy(const std::string& url, ProxySetting& to)
{
    to.url.clear();
    to.user.clear();
    to.password.clear();
    if (url.empty()) {
        return {};
    }
    // Nothing of the address goes into a refusal's text: it may hold the
    // password.
    if (url.find('\0') != std::string::npos) {
        return {CURLE_BAD_FUNCTION_ARGUMENT, "proxy address holds a NUL byte"};
    }
    // Without a scheme libcurl would guess http; the scheme says how the
    // proxy is spoken to, so it must be given.
    const ParsedUrl parsed = scheme_of(url) == Scheme::none ? ParsedUrl() : parse_proxy(url);
    if (!parsed) {
        return {CURLE_BAD_FUNCTION_ARGUMENT,
                "proxy address cannot be read as scheme://host:port (http, https, socks5 or socks5h)"};
    }
    std::string scheme = part(*parsed, CURLUPART_SCHEME);
    for (char& c : scheme) {
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h") {
        return {CURLE_BAD_FUNCTION_ARGUMENT, "proxy address names a scheme other than http, https, socks5 or socks5h"};
    }
    const std::string host = part(*parsed, CURLUPART_HOST);
    if (host.empty()) {
        return {CURLE_BAD_FUNCTION_ARGUMENT, "proxy address names no host"};
    }
    const std::string port = part(*parsed, CURLUPART_PORT);
    to.url = scheme + "://" + host + (port.empty() ? "" : ":" + port);
    // The login goes to libcurl on its own, decoded, and so only ever to
    // the proxy. One that cannot be decoded (a %00 in it) is refused rather
    // than dropped.
    for (const auto& [which, none, into] : {std::tuple{CURLUPART_USER, CURLUE_NO_USER, &to.user},
                                            std::tuple{CURLUPART_PASSWORD, CURLUE_NO_PASSWORD, &to.password}}) {
        char* text = nullptr;
        const CURLUcode got = curl_url_get(parsed.get(), which, &text, CURLU_URLDECODE);
        const std::unique_ptr<char, TextCleanup> owned(text);
        if (got == CURLUE_OK) {
            *into = text;
        } else if (got != none) {
            to.url.clear();
            to.user.clear();
            to.password.clear();
            return {CURLE_BAD_FUNCTION_ARGUMENT, "proxy login cannot be decoded"};
        }
    }
    return {};
}

bool refused_by_proxy(CURLcode code, long connect_status, long proxy_verify) noexcept
{
    return code != CURLE_OK && (connect_status >= 300 || code == CURLE_PROXY || proxy_verify != 0);
}

std::string proxy_failure(const ProxySetting& proxy, CURLcode code, std::string_view words, long connect_status,
                          long proxy_verify) noexcept
try {
    const bool named = proxy.chosen && !proxy.url.empty();
    const std::string_view which = named ? std::string_view(proxy.url) : std::string_view("from the environment");
    if (code == CURLE_OK) {
        return std::string(words);
    }
    if (connect_status >= 300) {
        return joined({"the proxy ", which, " refused the tunnel with status ", number(connect_status),
                       connect_status == 407 ? " (it wants a login)" : "", ": ", words});
    }
    if (code == CURLE_PROXY) {
        return joined({"the proxy ", which, " refused the request: ", words});
    }
    if (proxy_verify != 0) {
        return joined({"the proxy ", which, " failed the certificate check: ", words});
    }
    if (code == CURLE_COULDNT_RESOLVE_PROXY) {
        return joined({"cannot resolve the proxy ", which, ": ", words});
    }
    // libcurl names the host it could not reach; when that is the proxy's,
    // the request never got past it.
    if (named && code == CURLE_COULDNT_CONNECT) {
        const ParsedUrl parsed = parse_proxy(proxy.url);
        if (parsed) {
            std::string host = part(*parsed, CURLUPART_HOST);
            if (host.size() > 2 && host.front() == '[') {
                host = host.substr(1, host.size() - 2);
            }
            std::string port = part(*parsed, CURLUPART_PORT);
            if (port.empty()) {
                port = default_port(proxy.url);
            }
            if (words.find(joined({"to ", host, " port ", port, " "})) != std::string_view::npos) {
                return joined({"cannot connect to the proxy ", which, ": ", words});
            }
        }
    }
    return std::string(words);
} catch (...) {
    return {}; // memory is short: no words at all
}

} // namespace tarsek::detail
