// The text rules: which bytes may go into a header line, and how error
// text is made printable.
#include "text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstring>

namespace tarsek::detail {

namespace {

// "<what> holds the control byte 0xNN", for every what and byte, made once.
class ControlReasons {
public:
    static constexpr std::array<const char*, 3> whats = {"header value", "user-agent text", "content type"};

    ControlReasons() noexcept
    {
        constexpr std::string_view hex = "0123456789abcdef";
        for (std::size_t w = 0; w < whats.size(); ++w) {
            for (std::size_t byte = 0; byte < 128; ++byte) {
                std::array<char, 48>& text = texts_[w][byte];
                const std::string_view what = whats[w];
                constexpr std::string_view middle = " holds the control byte 0x";
                std::size_t at = 0;
                for (const std::string_view part : {what, middle}) {
                    at =
                        static_cast<std::size_t>(std::copy(part.begin(), part.end(), text.begin() + at) - text.begin());
                }
                text[at++] = hex[byte >> 4];
                text[at++] = hex[byte & 0x0f];
                text[at] = '\0';
            }
        }
    }

    [[nodiscard]] const char* reason(const char* what, unsigned char byte) const noexcept
    {
        std::size_t w = 0;
        while (w + 1 < whats.size() && std::string_view(whats[w]) != what) {
            ++w;
        }
        return texts_[w][byte & 0x7f].data();
    }

private:
    std::array<std::array<std::array<char, 48>, 128>, 3> texts_{};
};

} // namespace

const char* refused_value(std::string_view value, const char* what) noexcept
{
    static const ControlReasons control;
    static const std::array<const char*, 3> breaks = {
        "header value holds CR, LF or NUL", "user-agent text holds CR, LF or NUL", "content type holds CR, LF or NUL"};
    if (value.find_first_of(line_breaks_and_nul) != std::string_view::npos) {
        for (std::size_t w = 0; w < breaks.size(); ++w) {
            if (std::string_view(ControlReasons::whats[w]) == what) {
                return breaks[w];
            }
        }
        return breaks[0];
    }
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
            return control.reason(what, byte);
        }
    }
    return nullptr;
}

bool is_blank(std::string_view value) noexcept
{
    return value.find_first_not_of(" \t") == std::string_view::npos;
}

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
