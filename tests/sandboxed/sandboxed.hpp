// Tests that run inside a network + mount namespace of their own, where
// /etc/hosts maps the names below to loopback and the system CA store also
// trusts a test CA. Nothing they do can reach another machine.
#ifndef TARSEK_TESTS_SANDBOXED_HPP
#define TARSEK_TESTS_SANDBOXED_HPP

#include "test_ca.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarsek::testbed {

inline constexpr const char* driver_host = "example.com"; // the program's fixed host
inline constexpr const char* other_host = "other-name.test";

// The CA that the sandbox's system store trusts.
const TestCa& trusted_ca();

// Why the sandbox could not be entered, or nothing when the test runs in it.
const std::optional<std::string>& sandbox_unavailable();

} // namespace tarsek::testbed

#define TARSEK_REQUIRE_SANDBOX()                                                                                       \
    do {                                                                                                               \
        if (const auto& reason = ::tarsek::testbed::sandbox_unavailable()) {                                           \
            GTEST_SKIP() << "needs a network namespace: " << *reason;                                                  \
        }                                                                                                              \
    } while (false)

#endif
