// Rounding half away from zero, as std::round and std::lround do it, inline: the ADC
// driver rounds twice at every measurement, and the library calls were a good part of
// its cost.
//
// Both give exactly the library's answer for every double. Below the limit in
// magnitude, truncating toward zero (the integer cast) loses nothing but the fraction,
// and the fraction x - trunc(x) is itself exact (it needs no more bits than x's
// mantissa holds below its point), so comparing it with one half decides exactly as
// the library does: 0.49999999999999994 rounds to 0 (adding one half before truncating
// would give 1), 2.5 to 3, -2.5 to -3. From 2^52 on every double is an integer already;
// those, infinities and NaN, and for lround everything a 32-bit long could not hold,
// go to the library itself.
#pragma once

#include <cmath>
#include <cstdint>

namespace sim::board {

inline double RoundHalfAway(double x) {
    if (!(std::fabs(x) < 0x1p52)) return std::round(x);
    const double t = static_cast<double>(static_cast<int64_t>(x));
    const double f = x - t;
    const double r = f >= 0.5 ? t + 1.0 : (f <= -0.5 ? t - 1.0 : t);
    return std::copysign(r, x);  // a zero keeps the sign of x, as round(-0.3) is -0.0
}

inline long LroundHalfAway(double x) {
    constexpr double kLimit = sizeof(long) >= 8 ? 0x1p52 : 0x1p30;
    if (!(std::fabs(x) < kLimit)) return std::lround(x);
    long i = static_cast<long>(x);
    const double f = x - static_cast<double>(i);
    if (f >= 0.5)
        ++i;
    else if (f <= -0.5)
        --i;
    return i;
}

}  // namespace sim::board
