// The curl program, as an independent check of the test server and of the
// files the client writes for curl to read: a client the project did not
// write.
#ifndef TARSEK_TESTBED_CURL_TOOL_HPP
#define TARSEK_TESTBED_CURL_TOOL_HPP

#include "ca_files.hpp"
#include "child_process.hpp"
#include "test_ca.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarsek::testbed {

// The command line for curl with `arguments`, trusting test_ca(); -q: no
// ~/.curlrc, --noproxy: loopback traffic never goes to a proxy.
inline std::vector<std::string> curl_argv(const std::vector<std::string>& arguments)
{
    static const CaFiles trusted(test_ca());
    std::vector<std::string> argv = {"curl",       "-q", "-sS",      "--noproxy",   "*",
                                     "--max-time", "20", "--cacert", trusted.file()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

inline ChildResult run_curl(const std::vector<std::string>& arguments)
{
    return run_child(curl_argv(arguments));
}

inline bool have_curl()
{
    try {
        return run_child({"curl", "--version"}).exit_code == 0;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace tarsek::testbed

#define TARSEK_REQUIRE_CURL_TOOL()                                                                                     \
    do {                                                                                                               \
        if (!::tarsek::testbed::have_curl()) {                                                                         \
            GTEST_SKIP() << "no curl program on PATH (Debian: apt-get install curl)";                                  \
        }                                                                                                              \
    } while (false)

#endif // TARSEK_TESTBED_CURL_TOOL_HPP
