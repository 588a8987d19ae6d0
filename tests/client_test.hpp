// What the client's tests share.
#ifndef TARSEK_TESTS_CLIENT_TEST_HPP
#define TARSEK_TESTS_CLIENT_TEST_HPP

#include "tarsek/curl.hpp"
#include "test_ca.hpp"
#include "test_server.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <ostream>
#include <string>
#include <tuple>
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

// Every row of a table over both schemes, for INSTANTIATE_TEST_SUITE_P
// with RowAndSchemeName: each case is named "<row name>_<scheme>".
template <class Row>
auto over_both_schemes(const std::vector<Row>& rows)
{
    return ::testing::Combine(::testing::ValuesIn(rows), ::testing::Values(Scheme::http, Scheme::https));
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

// A field of /proc/self/status, in KiB (0 when missing).
inline std::size_t status_kib(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    std::string name;
    std::size_t value = 0;
    while (status >> name) {
        if (name == field + ":" && status >> value) {
            return value;
        }
        status.ignore(1 << 10, '\n');
    }
    return 0;
}

// The peak resident size (VmHWM) counts from here on.
inline void reset_peak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

struct RowAndSchemeName {
    template <class Row>
    std::string operator()(const ::testing::TestParamInfo<std::tuple<Row, Scheme>>& info) const
    {
        return std::string(std::get<0>(info.param).name) + "_" + ::testing::PrintToString(std::get<1>(info.param));
    }
};

} // namespace tarsek::testbed

// Lets gtest print result codes by name.
inline std::ostream& operator<<(std::ostream& out, CURLcode code)
{
    return out << curl_easy_strerror(code) << " (" << static_cast<int>(code) << ')';
}

#endif // TARSEK_TESTS_CLIENT_TEST_HPP
