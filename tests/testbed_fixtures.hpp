// What the test bed's own tests share: one CA, a server certificate for
// localhost, bodies that show misplaced bytes, and a client per port.
#ifndef TARSEK_TESTBED_FIXTURES_HPP
#define TARSEK_TESTBED_FIXTURES_HPP

#include "test_ca.hpp"
#include "test_client.hpp"
#include "test_server.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

namespace tarsek::testbed {

// One CA for the whole binary; its certificates are cheap to issue.
inline const TestCa& test_ca()
{
    static const TestCa ca;
    return ca;
}

inline const Credentials& localhost_credentials()
{
    static const Credentials credentials = test_ca().issue({"localhost"});
    return credentials;
}

// Every byte value, NUL included, in an order that shows misplaced chunks.
inline std::string binary_body(std::size_t size)
{
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        body[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return body;
}

// Waits, bounded, until the server has recorded `count` requests.
inline bool await_requests(const TestServer& server, std::size_t count)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server.requests().size() < count) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A client on the server's HTTPS port (trusting the test CA) or plain port.
inline std::unique_ptr<Client> connect(const TestServer& server, bool tls)
{
    return tls ? std::make_unique<Client>(server.https_port(), test_ca().cert_pem())
               : std::make_unique<Client>(server.http_port());
}

} // namespace tarsek::testbed

#endif
