// What the server must have seen of one request: its method, and either a
// body framed by Content-Length alone or no body at all, with exactly the
// Content-Type and Expect lines expected.
#ifndef TARSEK_TESTS_SENT_REQUEST_HPP
#define TARSEK_TESTS_SENT_REQUEST_HPP

#include "test_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tarsek::testbed {

struct Sent {
    std::string method;
    std::optional<std::string> body;       // nullopt: no body and no Content-Length
    std::vector<std::string> types = {};   // every Content-Type value, in order
    std::vector<std::string> expects = {}; // every Expect value, in order
};

// Where two byte strings first differ, for a message about a large body.
inline std::size_t first_difference(const std::string& a, const std::string& b)
{
    const std::size_t common = std::min(a.size(), b.size());
    return static_cast<std::size_t>(
        std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(common), b.begin()).first - a.begin());
}

// Checks `got` against `want`; `what` names the request in every message.
inline void expect_sent(const Request& got, const Sent& want, const std::string& what)
{
    EXPECT_EQ(got.method, want.method) << what << '\n' << got.raw;
    EXPECT_TRUE(got.header_values("Transfer-Encoding").empty()) << what << ": never chunked\n" << got.raw;
    EXPECT_EQ(got.header_values("Content-Type"), want.types) << what << '\n' << got.raw;
    EXPECT_EQ(got.header_values("Expect"), want.expects) << what << '\n' << got.raw;
    // libcurl's own default for a body sent with POST.
    EXPECT_EQ(got.raw.find("x-www-form-urlencoded"), std::string::npos) << what << '\n' << got.raw;
    if (!want.body) {
        EXPECT_TRUE(got.header_values("Content-Length").empty()) << what << ": no body, no length\n" << got.raw;
        EXPECT_EQ(got.body_size, 0U) << what;
        return;
    }
    EXPECT_EQ(got.header_values("Content-Length"), std::vector<std::string>{std::to_string(want.body->size())})
        << what << '\n'
        << got.raw;
    EXPECT_EQ(got.body_size, want.body->size()) << what;
    EXPECT_TRUE(got.body == *want.body) << what << ": " << got.body.size() << " bytes recorded, first difference at "
                                        << first_difference(got.body, *want.body);
}

} // namespace tarsek::testbed

#endif // TARSEK_TESTS_SENT_REQUEST_HPP
