// Parameterized tests over a table of cases. gtest prints a parameter it does not know
// as its raw bytes (pointers and padding included), which CTest then takes into the
// test's name: unreadable, and different in every build. A case table names its cases
// instead:
//
//   struct Case { const char* name; int value; };
//   void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }   // beside Case
//   INSTANTIATE_TEST_SUITE_P(Table, MyTest, ::testing::Values(Case{.name = "Small", .value = 1}),
//                            CaseName());
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

// A case name as a test name: letters and digits are kept, and every run of other
// characters becomes one underscore ("short buffer" gives "short_buffer").
inline std::string TestNameOf(std::string_view text) {
    std::string out;
    bool gap = false;
    for (char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            if (gap && !out.empty()) out.push_back('_');
            out.push_back(c);
            gap = false;
        } else {
            gap = true;
        }
    }
    return out.empty() ? std::string("unnamed") : out;
}

// Name generator for a table whose cases carry a `name`.
struct CaseName {
    template <class P>
    std::string operator()(const ::testing::TestParamInfo<P>& info) const {
        return TestNameOf(info.param.name);
    }
};
