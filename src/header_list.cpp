#include "header_list.hpp"

#include <cstring>

namespace tarsek::detail {

bool append_line(HeaderList& list, const char* line) noexcept
{
    // A one-line list of libcurl's own making, linked on at the tail, so
    // curl_slist_free_all still frees it all.
    curl_slist* node = curl_slist_append(nullptr, line);
    if (node == nullptr) {
        return false;
    }
    if (list.tail == nullptr) {
        list.lines.reset(node);
    } else {
        list.tail->next = node;
    }
    list.tail = node;
    return true;
}

void retire(HeaderList& to, HeaderList&& from) noexcept
{
    if (!from.lines) {
        return;
    }
    if (to.tail == nullptr) {
        to.lines = std::move(from.lines);
    } else {
        to.tail->next = from.lines.release();
    }
    to.tail = from.tail;
    from.tail = nullptr;
    to.framing = to.framing || from.framing;
}

std::string_view line_name(const char* line) noexcept
{
    const char* colon = std::strchr(line, ':');
    return colon == nullptr ? std::string_view(line) : std::string_view(line, static_cast<std::size_t>(colon - line));
}

} // namespace tarsek::detail
