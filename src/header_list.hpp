// Request-header lines in libcurl's list, appended at the tail in constant
// time: curl_slist_append walks the whole list for every line.
#ifndef TARSEK_SRC_HEADER_LIST_HPP
#define TARSEK_SRC_HEADER_LIST_HPP

#include "tarsek/curl.hpp"

#include <string_view>

namespace tarsek::detail {

// Appends a copy of `line`; false, and the list as it was, when memory is
// too short.
bool append_line(HeaderList& list, const char* line) noexcept;

// Links every line of `from` on at the end of `to`, in constant time.
void retire(HeaderList& to, HeaderList&& from) noexcept;

// The name of a stored "name: value" line.
std::string_view line_name(const char* line) noexcept;

} // namespace tarsek::detail

#endif // TARSEK_SRC_HEADER_LIST_HPP
