// Names the cases of a parameterised table after their `name` field, so that a listing shows
// Suite/Table.Test/EraseOfABadSector rather than the case's bytes or its index:
//   INSTANTIATE_TEST_SUITE_P(Table, Suite, ::testing::ValuesIn(kCases), rn8209_test::CaseName());
// (A name generator of one's own must not call its parameter `info`: the macro has one already.)
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace rn8209_test {

struct CaseName {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case> &test) const {
        return std::string(test.param.name);
    }
};

}  // namespace rn8209_test
