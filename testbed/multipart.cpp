/*
 * Takes a multipart/form-data request apart from the outside in and stops at the first departure
 * from the form it expects. `read_multipart` checks the headers, then that the body opens and
 * closes with the right delimiters, and only then walks the parts between those two points, with
 * `quoted` pulling the parameters out of a Content-Disposition. Failures are told through `error`.
 * Parts read before a failure stay in the result, so a caller has to look at `error` before
 * relying on `parts`.
 */
#include "multipart.hpp"
#include "helpers.hpp"

#include <string_view>

namespace tarsek::testbed {
namespace {

// The value of `key="..."` in a header value, as sent; nothing when absent.
std::optional<std::string> quoted(std::string_view value, std::string_view key)
{
    // The leading "; " keeps `name` from matching inside `filename`: in `form-data; filename="b";
    // name="a"` the key `name` gives a, not b.
    const std::string wanted = "; " + std::string(key) + "=\"";
    const std::size_t at = value.find(wanted);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t from = at + wanted.size();
    const std::size_t end = value.find('"', from);
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(value.substr(from, end - from));
}

} // namespace

Multipart read_multipart(const Request& request)
{
    Multipart out;
    const auto types = request.header_values("Content-Type");
    const std::string_view prefix = "multipart/form-data; boundary=";
    if (types.size() != 1 || types[0].compare(0, prefix.size(), prefix) != 0) {
        out.error = "the Content-Type is not multipart/form-data with a boundary";
        return out;
    }
    const std::string boundary = types[0].substr(prefix.size());
    const auto lengths = request.header_values("Content-Length");
    // Compared as text, so "010" is refused for a body of 10 bytes.
    if (lengths.size() != 1 || lengths[0] != std::to_string(request.body.size())) {
        out.error = "the Content-Length is not the body's size";
        return out;
    }
    const std::string_view body = request.body;
    const std::string delimiter = "--" + boundary;
    const std::string closing = "\r\n" + delimiter + "--\r\n";
    // An empty form is the closing delimiter alone, with no CRLF before it. It has to be caught
    // here, because the next check wants a CRLF right after the boundary.
    if (body == delimiter + "--\r\n") {
        return out; // no parts at all
    }
    if (body.compare(0, delimiter.size() + 2, delimiter + "\r\n") != 0) {
        out.error = "the body does not open with the boundary";
        return out;
    }
    // The size test comes first so that the subtraction cannot wrap around on a short body.
    if (body.size() < closing.size() || body.substr(body.size() - closing.size()) != closing) {
        out.error = "the body does not end with the closing delimiter";
        return out;
    }
    const std::string between = "\r\n" + delimiter + "\r\n";
    std::size_t at = delimiter.size() + 2;
    const std::size_t end = body.size() - closing.size();
    while (at <= end) {
        std::size_t next = body.find(between, at);
        // No further delimiter before the closing one: this is the last part. `at` then moves past
        // `end` below, which stops the loop.
        if (next == std::string_view::npos || next > end) {
            next = end;
        }
        const std::string_view part = body.substr(at, next - at);
        const std::size_t head_end = part.find("\r\n\r\n");
        if (head_end == std::string_view::npos) {
            out.error = "a part has no blank line after its headers";
            return out;
        }
        FormPart read;
        // The 2 keeps the CRLF of the last header line, so each line in `head` ends in one and
        // `line_end` is always found.
        std::string_view head = part.substr(0, head_end + 2);
        while (!head.empty()) {
            const std::size_t line_end = head.find("\r\n");
            const std::string_view line = head.substr(0, line_end);
            head.remove_prefix(line_end + 2);
            const std::size_t colon = line.find(": ");
            if (colon == std::string_view::npos) {
                out.error = "a part header line without ': '";
                return out;
            }
            const std::string_view name = line.substr(0, colon);
            const std::string_view value = line.substr(colon + 2);
            if (iequals(name, "Content-Disposition")) {
                read.disposition = value;
                if (value.compare(0, 9, "form-data") != 0) {
                    out.error = "a part is not form-data";
                    return out;
                }
                read.name = quoted(value, "name").value_or("");
                read.filename = quoted(value, "filename");
            } else if (iequals(name, "Content-Type")) {
                read.type = std::string(value);
            } else {
                out.error = "a part header other than Content-Disposition or Content-Type: " + std::string(name);
                return out;
            }
        }
        // Still empty only if the header was absent, since a value has to start with form-data to
        // get this far.
        if (read.disposition.empty()) {
            out.error = "a part without Content-Disposition";
            return out;
        }
        // The CRLF before the next delimiter belongs to that delimiter, so it is not among the
        // bytes.
        read.bytes = part.substr(head_end + 4);
        out.parts.push_back(std::move(read));
        at = next + between.size();
    }
    return out;
}

} // namespace tarsek::testbed
