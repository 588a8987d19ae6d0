// Read-only view of a client's private header list, for tests that check
// what the object holds rather than what went over the wire.
#ifndef TARSEK_TESTS_CURL_INTERNALS_HPP
#define TARSEK_TESTS_CURL_INTERNALS_HPP

#include "tarsek/curl.hpp"

#include <string>
#include <vector>

namespace tarsek {

struct CurlInternals {
    static std::vector<std::string> headerlines(const Curl& client)
    {
        std::vector<std::string> lines;
        for (const curl_slist* item = client.headerlist; item != nullptr; item = item->next) {
            lines.emplace_back(item->data);
        }
        return lines;
    }
};

} // namespace tarsek

#endif
