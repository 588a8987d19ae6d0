// Small text rules the client applies to what it is given and what it
// reports: which bytes may reach libcurl, and how error text is made safe to
// print.
#ifndef TARSEK_SRC_TEXT_HPP
#define TARSEK_SRC_TEXT_HPP

#include <string>
#include <string_view>

namespace tarsek::detail {

// Bytes that would end or cut a line libcurl sends, or a path it opens.
constexpr std::string_view line_breaks_and_nul("\r\n\0", 3);
constexpr std::string_view nul("\0", 1);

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

} // namespace tarsek::detail

#endif // TARSEK_SRC_TEXT_HPP
