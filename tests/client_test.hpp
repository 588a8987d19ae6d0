// What the client's tests share.
#ifndef TARSEK_TESTS_CLIENT_TEST_HPP
#define TARSEK_TESTS_CLIENT_TEST_HPP

#include "tarsek/curl.hpp"
#include "test_server.hpp"

#include <gtest/gtest.h>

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
