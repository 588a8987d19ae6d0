// For test binaries whose cases run inside the sandbox: the binary links
// tarsek::testbed_sandboxed_main, whose main() enters a network + mount
// namespace before any thread exists. There /etc/hosts maps the names below
// to loopback and the system CA store also trusts test_ca(). Nothing such a
// case does can reach another machine.
#ifndef TARSEK_TESTBED_SANDBOXED_HPP
#define TARSEK_TESTBED_SANDBOXED_HPP

#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarsek::testbed {

inline constexpr const char* driver_host = "example.com"; // the program's fixed host
inline constexpr const char* other_host = "other-name.test";
// A site and a name under it, and two names under a public suffix, for
// rules that match names: cookie domains, hosts that go past a proxy.
inline constexpr const char* site_host = "site.test";
inline constexpr const char* sub_site_host = "api.site.test";
inline constexpr const char* shop_host = "shop.example.co.uk";
inline constexpr const char* www_shop_host = "www.example.co.uk";

// Why the sandbox could not be entered, or nothing when the case runs in it.
const std::optional<std::string>& sandbox_unavailable();

} // namespace tarsek::testbed

// Skips the case, saying why, outside the sandbox. (Under CI main() fails
// the whole binary instead.)
#define TARSEK_REQUIRE_SANDBOX()                                                                                       \
    do {                                                                                                               \
        if (const auto& reason = ::tarsek::testbed::sandbox_unavailable()) {                                           \
            GTEST_SKIP() << ::tarsek::testbed::sandbox_skip_message(*reason);                                          \
        }                                                                                                              \
    } while (false)

#endif // TARSEK_TESTBED_SANDBOXED_HPP
