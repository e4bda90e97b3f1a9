#pragma once
// The name of a parameterised case, for INSTANTIATE_TEST_SUITE_P: every
// table of cases here names its rows by a `name` field.

#include <string>

#include <gtest/gtest.h>

template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    return std::string(info.param.name);
}
