// Tables of cases for GoogleTest's INSTANTIATE_TEST_SUITE_P: each row type
// has a `name`, and each case is named by its row (and scheme).
#ifndef TARSEK_TESTBED_TABLE_ROWS_HPP
#define TARSEK_TESTBED_TABLE_ROWS_HPP

#include "test_server.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace tarsek::testbed {

// Names each case "<row name>".
struct RowName {
    template <class Row>
    std::string operator()(const ::testing::TestParamInfo<Row>& info) const
    {
        return info.param.name;
    }
};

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

#endif // TARSEK_TESTBED_TABLE_ROWS_HPP
