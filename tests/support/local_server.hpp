// A test CA and a server on loopback whose certificate it signed, for tests
// of the client. The CA is not in the system's store, so https gets succeed
// only with the checks off; tests that need trust run in the sandbox.
#ifndef TARSEK_TESTS_LOCAL_SERVER_HPP
#define TARSEK_TESTS_LOCAL_SERVER_HPP

#include "test_ca.hpp"
#include "test_server.hpp"

#include <curl/curl.h>
#include <ostream>
#include <string>
#include <string_view>

namespace tarsek::testbed {

struct LocalServer {
    static TestServer::Options options_for(const TestCa& ca)
    {
        TestServer::Options options;
        options.credentials = ca.issue({"localhost"});
        return options;
    }

    TestCa ca;
    TestServer server{options_for(ca)};
};

enum class Scheme { http, https };

inline std::string url_on(const TestServer& server, Scheme scheme, std::string_view path)
{
    return scheme == Scheme::http ? server.http_url(path) : server.https_url(path);
}

inline std::ostream& operator<<(std::ostream& out, Scheme scheme)
{
    return out << (scheme == Scheme::http ? "http" : "https");
}

} // namespace tarsek::testbed

// Lets gtest print result codes by name.
inline std::ostream& operator<<(std::ostream& out, CURLcode code)
{
    return out << curl_easy_strerror(code) << " (" << static_cast<int>(code) << ')';
}

#endif
