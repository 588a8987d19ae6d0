// What the client's tests share.
#ifndef TARSEK_TESTS_CLIENT_TEST_HPP
#define TARSEK_TESTS_CLIENT_TEST_HPP

#include "helpers.hpp"
#include "table_rows.hpp"
#include "tarsek/curl.hpp"
#include "test_ca.hpp"
#include "test_server.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace tarsek::testbed {

// A client for the loopback server: over https with the checks off, since
// outside the sandbox nothing trusts the test CA.
inline Curl client_for(Scheme scheme)
{
    Curl client;
    client.sslvalidate(scheme == Scheme::http);
    return client;
}

// After a refused or lost header: clearheader() plus one fresh line makes
// the next get of `url` succeed with "body" and send that line alone. Returns
// the request it sent, for further checks.
inline Request expect_fresh_header_alone(Curl& client, const TestServer& server, const std::string& url,
                                         const std::string& key, const std::string& value,
                                         const std::vector<std::string>& gone)
{
    client.clearheader().header(key, value);
    EXPECT_EQ(client.get(url), "body");
    EXPECT_EQ(client.rescode, CURLE_OK);
    const auto requests = server.requests();
    if (requests.size() != 1U) {
        ADD_FAILURE() << requests.size() << " requests after clearheader(), not one";
        return {};
    }
    EXPECT_EQ(requests[0].header_values(key), std::vector<std::string>{value}) << requests[0].raw;
    for (const auto& name : gone) {
        EXPECT_TRUE(requests[0].header_values(name).empty()) << name << " outlived clearheader()";
    }
    return requests[0];
}

// `body` under `framing`; a chunked one in chunks of 4,093 bytes, which
// divide nothing, so that every limit and stop falls inside a chunk.
inline Reply framed(Reply::Framing framing, std::string body)
{
    switch (framing) {
    case Reply::Framing::length: return Reply::ok(std::move(body));
    case Reply::Framing::chunked: return Reply::chunked(std::move(body)).with_chunks_of(4093);
    case Reply::Framing::close: return Reply::close_delimited(std::move(body));
    }
    return {};
}

// A server whose chain ends in a self-signed CA that nothing here trusts.
inline TestServer::Options self_signed_options()
{
    static const TestCa stranger("self-signed test CA");
    TestServer::Options options;
    options.credentials = stranger.issue({"localhost"});
    options.credentials.cert_pem += stranger.cert_pem();
    return options;
}

// A server whose certificate the test CA signed, but for another name.
inline TestServer::Options other_name_options()
{
    TestServer::Options options;
    options.credentials = test_ca().issue({"other-name.test"}, {});
    return options;
}

// The peak resident size (VmHWM) counts from here on.
inline void reset_peak()
{
    write_file("/proc/self/clear_refs", "5");
}

} // namespace tarsek::testbed

// Lets gtest print result codes by name.
inline std::ostream& operator<<(std::ostream& out, CURLcode code)
{
    return out << curl_easy_strerror(code) << " (" << static_cast<int>(code) << ')';
}

#endif // TARSEK_TESTS_CLIENT_TEST_HPP
