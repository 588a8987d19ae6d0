// The form's parts as a caller adds them, and the URL encoding of names and
// values for forms and queries.
#include "tarsek/curl.hpp"

#include <string_view>
#include <utility>

namespace tarsek {
namespace {

// Collects a form's parts in the order they are added, and turns name and value pairs into
// URL-encoded text. field, file and data each append one part and return the form, so that calls
// can be chained. urlencode joins encoded pairs with = and &, and withquery puts that text into a
// URL's query, ahead of a fragment.
void encode_into(std::string& out, const std::string& text)
{
    constexpr std::string_view hex = "0123456789ABCDEF";
    for (const char c : text) {
        // Unsigned, so that a byte of 0x80 or more still gives valid indexes into hex: 0xE9
        // becomes %E9, where a negative char would index outside it.
        const auto byte = static_cast<unsigned char>(c);
        const bool stays = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                           (byte >= '0' && byte <= '9') || byte == '*' || byte == '-' || byte == '.' || byte == '_';
        if (stays) {
            out.push_back(c);
        } else if (byte == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0x0f]);
        }
    }
}

} // namespace

Form& Form::field(std::string name, std::string value)
{
    parts_.push_back({Part::Kind::field, std::move(name), std::move(value), {}, {}});
    return *this;
}

Form& Form::file(std::string name, std::string path, std::string type, std::string filename)
{
    parts_.push_back({Part::Kind::file, std::move(name), std::move(path), std::move(type), std::move(filename)});
    return *this;
}

Form& Form::data(std::string name, std::string bytes, std::string filename, std::string type)
{
    // The parameters put filename before type, but Part holds type first, so the last two swap
    // places.
    parts_.push_back({Part::Kind::data, std::move(name), std::move(bytes), std::move(type), std::move(filename)});
    return *this;
}

std::string urlencode(const std::vector<std::pair<std::string, std::string>>& pairs)
{
    std::string out;
    for (const auto& [name, value] : pairs) {
        // A pair adds at least its =, so out is empty only before the first one.
        if (!out.empty()) {
            out.push_back('&');
        }
        encode_into(out, name);
        out.push_back('=');
        encode_into(out, value);
    }
    return out;
}

std::string withquery(const std::string& url, const std::vector<std::pair<std::string, std::string>>& pairs)
{
    if (pairs.empty()) {
        return url;
    }
    // The fragment is cut off first, so that a ? inside it is not taken for the query:
    // "/p?x=1#top" with a=b gives "/p?x=1&a=b#top".
    const std::size_t hash = url.find('#');
    const std::string address = url.substr(0, hash);
    const std::size_t mark = address.find('?');
    std::string out = address;
    if (mark == std::string::npos) {
        out.push_back('?');
    } else if (out.back() != '?' && out.back() != '&') {
        out.push_back('&');
    }
    out += urlencode(pairs);
    if (hash != std::string::npos) {
        out += url.substr(hash);
    }
    return out;
}

} // namespace tarsek
