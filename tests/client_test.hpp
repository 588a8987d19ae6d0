// What the client's tests share.
#ifndef TARSEK_TESTS_CLIENT_TEST_HPP
#define TARSEK_TESTS_CLIENT_TEST_HPP

#include "tarsek/curl.hpp"
#include "test_server.hpp"

#include <ostream>

namespace tarsek::testbed {

// A client for the loopback server: over https with the checks off, since
// outside the sandbox nothing trusts the test CA.
inline Curl client_for(Scheme scheme)
{
    Curl client;
    client.sslvalidate(scheme == Scheme::http);
    return client;
}

} // namespace tarsek::testbed

// Lets gtest print result codes by name.
inline std::ostream& operator<<(std::ostream& out, CURLcode code)
{
    return out << curl_easy_strerror(code) << " (" << static_cast<int>(code) << ')';
}

#endif // TARSEK_TESTS_CLIENT_TEST_HPP
