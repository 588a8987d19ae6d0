/*
 * Turns a received request head into a Request and a Reply into the text of an answer head,
 * working on strings alone. parse_head has to run first: keeps_alive reads the version and headers
 * it fills in, and content_length takes values looked up in those headers. The keep flag from
 * keeps_alive then goes through answer_head, which can clear it and words the Connection header to
 * match. Malformed input is reported by a false return.
 */
#include "http_wire.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <system_error>
#include <utility>

namespace tarsek::testbed {
namespace detail {
namespace {

char lower(char c)
{
    // Only ASCII letters change and the locale plays no part, so other bytes compare exactly.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

bool is_tchar(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool is_token(std::string_view s)
{
    // The NUL test must come first: strchr also matches the terminator of its string, so
    // is_tchar('\0') is true.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c != '\0' && is_tchar(c); });
}

bool has_control(std::string_view s)
{
    return std::any_of(s.begin(), s.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20
        // without this cast. Tab passes because header values may contain it.
        auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\t') || u == 0x7f;
    });
}

std::string status_line(int status)
{
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status)) + "\r\n";
}

} // namespace

bool iequals(std::string_view a, std::string_view b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool has_token(std::string_view list, std::string_view token)
{
    // For "foo, Close" and token "close", the first round compares "foo" and the second the
    // trimmed "Close", which matches. An empty list holds no token.
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        if (iequals(trim(list.substr(0, comma)), token))
            return true;
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

bool parse_head(Request& req)
{
    std::string_view rest(req.raw);
    // req.raw must end in "\r\n\r\n". next_line relies on finding a CRLF, since its end + 2 would
    // wrap around on npos.
    rest.remove_suffix(2); // the blank line's CRLF; every line now ends in CRLF
    auto next_line = [&rest]() {
        std::size_t end = rest.find("\r\n");
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 2);
        return line;
    };

    std::string_view line = next_line();
    std::size_t sp1 = line.find(' ');
    // sp2 stays npos when there is no first space, so one test below covers both. Exactly two
    // spaces are accepted: "GET /a b HTTP/1.1" has three and is refused.
    std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
        return false;
    std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    // has_control lets tabs through, hence the separate tab test for the target. The version is
    // case-sensitive with a single minor digit, so "HTTP/1.0" to "HTTP/1.9" pass and "HTTP/1.10"
    // does not.
    if (!is_token(method) || target.empty() || has_control(target) || target.find('\t') != target.npos ||
        version.size() != 8 || version.substr(0, 7) != "HTTP/1." || version[7] < '0' || version[7] > '9')
        return false;
    req.method = method;
    req.target = target;
    req.version = version;

    while (!rest.empty()) {
        line = next_line();
        std::size_t colon = line.find(':');
        // The name is not trimmed, so "Host : a" and a continuation line starting with a blank are
        // both refused. Headers stored before the bad line stay in req.
        if (colon == std::string_view::npos || !is_token(line.substr(0, colon)))
            return false;
        std::string_view value = trim(line.substr(colon + 1));
        if (has_control(value))
            return false;
        req.headers.emplace_back(line.substr(0, colon), value);
    }
    return true;
}

bool keeps_alive(const Request& req)
{
    // HTTP/1.0 closes unless the client asks for keep-alive; other versions stay open unless it
    // says close.
    const bool old = req.version == "HTTP/1.0";
    bool keep = !old;
    for (const std::string& value : req.header_values("Connection")) {
        if (has_token(value, "close"))
            keep = false;
        if (has_token(value, "keep-alive") && old)
            keep = true;
    }
    return keep;
}

bool content_length(const std::vector<std::string>& values, std::uint64_t& out)
{
    bool seen = false;
    for (const std::string& v : values) {
        std::uint64_t n = 0;
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        // from_chars takes no sign or leading blank for an unsigned type and reports overflow
        // through ec. The end check refuses trailing text such as "12x" or "5, 5".
        if (v.empty() || ec != std::errc() || end != v.data() + v.size())
            return false;
        // Values "5" and "5" give 5, while "5" and "6" fail with out already set to 5, so out is
        // meaningful only on true.
        if (seen && n != out)
            return false;
        out = n;
        seen = true;
    }
    return true;
}

std::string answer_head(const Reply& reply, bool& keep)
{
    bool own_connection_header = false;
    std::string head = status_line(reply.status);
    for (const auto& [name, value] : reply.headers) {
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
        if (iequals(name, "Connection")) {
            own_connection_header = true;
            // The caller's flag has to follow the reply's own header, or the connection would stay
            // open after announcing a close.
            if (has_token(value, "close"))
                keep = false;
        }
    }
    // Counts the full body even when the caller sends less of it, as for HEAD requests and
    // truncated replies.
    head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    if (!keep && !own_connection_header)
        head += "Connection: close\r\n";
    head += "\r\n";
    return head;
}

std::string refusal(int status)
{
    // The reason phrase doubles as the body: 400 gives "Bad Request\n" and a Content-Length of 12.
    std::string text(reason_phrase(status));
    text += '\n';
    return status_line(status) + "Content-Length: " + std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" +
           text;
}

} // namespace detail

// ---- Request / Reply --------------------------------------------------------

std::vector<std::string> Request::header_values(std::string_view name) const
{
    // Repeated headers keep their order, and an empty result means the header is absent.
    std::vector<std::string> values;
    for (const auto& [key, value] : headers)
        if (detail::iequals(key, name))
            values.push_back(value);
    return values;
}

Reply Reply::ok(std::string body)
{
    return status_with(200, std::move(body));
}

Reply Reply::status_with(int status, std::string body)
{
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

Reply Reply::redirect(std::string location, std::string body, int status)
{
    Reply reply = status_with(status, std::move(body));
    reply.headers.emplace_back("Location", std::move(location));
    return reply;
}

std::string_view reason_phrase(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 413: return "Content Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // Gives unlisted codes a complete status line too, such as "HTTP/1.1 299 Unknown".
    default: return "Unknown";
    }
}

} // namespace tarsek::testbed
