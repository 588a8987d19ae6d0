// Small text rules the client applies to what it is given and what it
// reports: which bytes may reach libcurl, and how error text is made safe to
// print.
#ifndef TARSEK_SRC_TEXT_HPP
#define TARSEK_SRC_TEXT_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tarsek::detail {

// Bytes that would end or cut a line libcurl sends, or a path it opens.
constexpr std::string_view line_breaks_and_nul("\r\n\0", 3);
constexpr std::string_view nul("\0", 1);

// Why `value` may not go out as the value of a header line named as `what`
// ("header value", "user-agent text", "content type"): it holds CR, LF or
// NUL, or another control byte HTTP forbids there (all but tab, named);
// nullptr when it may. `what` is one of those literals.
const char* refused_value(std::string_view value, const char* what) noexcept;

// Whether `value` is empty, or only blanks and tabs.
bool is_blank(std::string_view value) noexcept;

// RFC 9110 token: what an HTTP field name or a method may hold.
bool is_token(std::string_view text) noexcept;

// ASCII case-insensitive equality, as HTTP compares names.
bool iequals(std::string_view a, std::string_view b) noexcept;

// Replaces `text`; when memory is too short it is left empty instead.
void set_text(std::string& text, std::string_view value) noexcept;

// `text` as one printable line: every byte outside 0x20..0x7e becomes \xNN,
// and a result over 1,024 bytes is cut to end in "...". Empty when memory is
// too short.
std::string printable(std::string_view text) noexcept;

// Joins message parts; empty when memory is too short.
std::string joined(std::initializer_list<std::string_view> parts) noexcept;

// A number as text, without allocating.
struct Number {
    std::array<char, 24> digits{};
    std::size_t size = 0;
    operator std::string_view() const noexcept { return {digits.data(), size}; }
};
Number number(std::int64_t value) noexcept;

// The system's words for an errno value, e.g. "No space left on device".
std::string_view system_reason(int error, std::array<char, 256>& buffer) noexcept;

} // namespace tarsek::detail

#endif // TARSEK_SRC_TEXT_HPP
