#include "text.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstring>

namespace tarsek::detail {

bool is_token(std::string_view text) noexcept
{
    static constexpr std::string_view marks = "!#$%&'*+-.^_`|~";
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               marks.find(c) != std::string_view::npos;
    });
}

bool iequals(std::string_view a, std::string_view b) noexcept
{
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

void set_text(std::string& text, std::string_view value) noexcept
{
    try {
        text.assign(value);
    } catch (...) {
        text.clear();
    }
}

std::string printable(std::string_view text) noexcept
{
    // libcurl's own messages are ASCII, but they quote what servers send (a
    // certificate's subject, say). Escaping every other byte, UTF-8 too,
    // keeps terminal controls (C0 and C1 alike) out of the caller's logs.
    constexpr std::size_t most = 1024;
    constexpr std::string_view cut = "...";
    constexpr std::string_view hex = "0123456789abcdef";
    try {
        std::string out;
        std::size_t keep = 0; // whole units that leave room for the cut mark
        for (const char c : text) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte >= 0x20 && byte <= 0x7e) {
                out.push_back(c);
            } else {
                out.append("\\x").push_back(hex[byte >> 4]);
                out.push_back(hex[byte & 0x0f]);
            }
            if (out.size() <= most - cut.size()) {
                keep = out.size();
            } else if (out.size() > most) {
                out.resize(keep);
                out.append(cut);
                return out;
            }
        }
        return out;
    } catch (...) {
        return {};
    }
}

std::string joined(std::initializer_list<std::string_view> parts) noexcept
{
    try {
        std::string text;
        for (const std::string_view part : parts) {
            text.append(part);
        }
        return text;
    } catch (...) {
        return {};
    }
}

Number number(std::int64_t value) noexcept
{
    Number text;
    const char* end = std::to_chars(text.digits.data(), text.digits.data() + text.digits.size(), value).ptr;
    text.size = static_cast<std::size_t>(end - text.digits.data());
    return text;
}

namespace {

// GNU's strerror_r returns its text, which need not be in the buffer; the
// POSIX one fills the buffer and returns a code.
[[maybe_unused]] const char* reason_of(const char* text, const char* /*buffer*/) noexcept
{
    return text;
}
[[maybe_unused]] const char* reason_of(int /*code*/, const char* buffer) noexcept
{
    return buffer;
}

} // namespace

std::string_view system_reason(int error, std::array<char, 256>& buffer) noexcept
{
    return reason_of(strerror_r(error, buffer.data(), buffer.size()), buffer.data());
}

} // namespace tarsek::detail
