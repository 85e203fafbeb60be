// Names the cases of a parameterised table after their `name`, their `what` or what they print, so
// that a listing shows Table/Suite.Test/EraseOfABadSector rather than the case's bytes or index:
//   INSTANTIATE_TEST_SUITE_P(Table, Suite, ::testing::ValuesIn(kCases), rn8209_test::CaseName());
// A text such as "block size 7" becomes BlockSize7. A name generator of one's own must not call its
// parameter `info`: the macro has one already.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace rn8209_test {

// Words of text joined in CamelCase: "channel 0, err -0.01" becomes Channel0ErrMinus0p01. Other
// characters a test name cannot hold separate words.
inline std::string camel_case(std::string_view text) {
    std::string name;
    bool word_start = true;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto u = static_cast<unsigned char>(text[i]);
        const bool digit_follows = i + 1 < text.size() && std::isdigit(text[i + 1]) != 0;
        if (text[i] == '-' && digit_follows) {
            name += "Minus";
        } else if (text[i] == '.' && digit_follows && !name.empty() &&
                   std::isdigit(static_cast<unsigned char>(name.back())) != 0) {
            name += 'p';
        } else if (std::isalnum(u) != 0 || text[i] == '_') {
            const bool digits_meet = word_start && std::isdigit(u) != 0 && !name.empty() &&
                                     std::isdigit(static_cast<unsigned char>(name.back())) != 0;
            if (digits_meet)
                name += '_';  // "9 7" stays two numbers: 9_7
            name += word_start ? static_cast<char>(std::toupper(u)) : text[i];
            word_start = false;
            continue;
        }
        word_start = true;
    }
    return name;
}

// The case's `name`, else its `what`, else what the case prints (its operator<< or PrintTo).
struct CaseName {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case> &test) const {
        if constexpr (requires { test.param.name; })
            return camel_case(test.param.name);
        else if constexpr (requires { test.param.what; })
            return camel_case(test.param.what);
        else
            return camel_case(::testing::PrintToString(test.param));
    }
};

}  // namespace rn8209_test
