/*
 * Converts tick counts in a rational time base to whole microseconds or nanoseconds. The work is
 * done in 128-bit integers, so the single rounding happens in the final division, and a result
 * that does not fit 64 bits throws.
 */
#include "zavo/mkv/timestamps.hpp"

#include <limits>
#include <string>

#include "zavo/common/errors.hpp"

namespace zavo::mkv {

namespace {

std::int64_t rescale_nearest(std::int64_t ticks, Rational time_base, std::int64_t unit_per_s) {
    if (!time_base.usable()) {
        throw ValueError("timestamp has no usable time base (" + std::to_string(time_base.num) + "/" +
                         std::to_string(time_base.den) + ")");
    }
    __int128 num = static_cast<__int128>(ticks) * time_base.num * unit_per_s;
    __int128 den = time_base.den;
    // The sign moves to the numerator, since the rounding below needs a positive divisor.
    if (den < 0) {
        num = -num;
        den = -den;
    }
    // Nearest, halves away from zero: add half the divisor to the magnitude, then truncate.
    const __int128 magnitude = (num < 0 ? -num : num) * 2 + den;
    // Both sides are doubled to keep the half exact: 5 ticks of 1/2000000 s are 2.5 us, computed
    // as 12000000 / 4000000 = 3, and -5 ticks give -3.
    __int128 q = magnitude / (2 * den);
    if (num < 0) q = -q;
    // Tested while still 128 bits wide, because the cast would lose the high bits.
    if (q > std::numeric_limits<std::int64_t>::max() || q < std::numeric_limits<std::int64_t>::min()) {
        throw ValueError("timestamp " + std::to_string(ticks) + " in " + std::to_string(time_base.num) + "/" +
                         std::to_string(time_base.den) + " s is beyond the 64-bit range");
    }
    return static_cast<std::int64_t>(q);
}

}  // namespace

std::int64_t ticks_to_us(std::int64_t ticks, Rational time_base) { return rescale_nearest(ticks, time_base, 1000000); }

std::int64_t ticks_to_ns(std::int64_t ticks, Rational time_base) {
    return rescale_nearest(ticks, time_base, 1000000000);
}

}  // namespace zavo::mkv
