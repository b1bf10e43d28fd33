// Rounding half away from zero inline, against the library it stands in for.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "board/half_away.h"

namespace sim::board {
namespace {

std::vector<double> AwkwardValues() {
    const double inf = std::numeric_limits<double>::infinity();
    // 0.49999999999999994 is the double just below one half: adding 0.5 and truncating gives 1,
    // where the right answer is 0. From 0x1p52 upwards every double is already whole.
    std::vector<double> v = {
        0.0, -0.0, 0.3, -0.3, 0.5, -0.5, 1.5, -1.5, 2.5, -2.5, 0.49999999999999994, -0.49999999999999994,
        0.5000000000000001, -0.5000000000000001, 1023.4999999999999, 1023.5, 4.9e-324, -4.9e-324,
        std::numeric_limits<double>::min(), 4503599627370495.5, -4503599627370495.5, 0x1p52, -0x1p52,
        0x1p52 + 1, 0x1p53, 0x1p53 + 2, 1073741823.5, -1073741823.5, 0x1p30 - 0.5, 0x1p30 + 0.5,
        2147483647.5, -2147483648.5, 9.2e18, -9.2e18, 1e300, -1e300, inf, -inf,
        std::numeric_limits<double>::quiet_NaN(),
    };
    // Every quarter from -40 to 40 and its neighbours one step either way.
    for (int k = -160; k <= 160; ++k) {
        const double q = k / 4.0;
        // For k = 10 this adds 2.5, which rounds to 3, and the value just below it, which rounds
        // to 2.
        v.insert(v.end(), {q, std::nextafter(q, -inf), std::nextafter(q, inf)});
    }
    return v;
}

TEST(HalfAway, RoundGivesTheLibrarysBitsForEveryAwkwardValue) {
    // Comparing bits tells -0.0 from 0.0, as for -0.3, and lets a NaN match itself.
    for (double x : AwkwardValues())
        EXPECT_EQ(std::bit_cast<uint64_t>(RoundHalfAway(x)), std::bit_cast<uint64_t>(std::round(x))) << x;
}

TEST(HalfAway, LroundGivesTheLibrarysValueWhereALongHoldsIt) {
    // Follows the width of long: 9.2e18 is compared where long has 64 bits and skipped where it
    // has 32.
    const double longLimit = std::ldexp(1.0, std::numeric_limits<long>::digits);
    for (double x : AwkwardValues()) {
        if (std::fabs(x) >= longLimit) continue;
        EXPECT_EQ(LroundHalfAway(x), std::lround(x)) << x;
    }
}

}  // namespace
}  // namespace sim::board
