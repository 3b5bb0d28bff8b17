#include <gtest/gtest.h>

#include <cstdint>

#include "zavo/common/errors.hpp"
#include "zavo/mkv/timestamps.hpp"

namespace zavo::mkv {
namespace {

// One rule for every reader: nearest unit, halves away from zero, exact for any time base.
TEST(Timestamps, NearestWithHalvesAwayFromZero) {
    struct Case { std::int64_t ticks; Rational tb; std::int64_t us; };
    const Case cases[] = {
        {33, {1, 1000}, 33000},        {-200, {1, 1000}, -200000},
        {1, {1, 3}, 333333},           {-1, {1, 3}, -333333},     // 333333.33: the same either side of zero
        {2, {1, 3}, 666667},           {-2, {1, 3}, -666667},     // 666666.67 rounds up in magnitude
        {1, {1, 2000000}, 1},          {-1, {1, 2000000}, -1},    // a half goes away from zero
        {3, {1, 90000}, 33},           {66666, {1, 1000000}, 66666},
        {5, {-1, -1000}, 5000},
    };
    for (const auto& c : cases) EXPECT_EQ(ticks_to_us(c.ticks, c.tb), c.us) << c.ticks << " in " << c.tb.num << "/" << c.tb.den;

    EXPECT_EQ(ticks_to_ns(3, {1, 90000}), 33333);
    EXPECT_EQ(ticks_to_ns(432000LL * 1000000, {1, 1000000}), 432000LL * 1000000000);  // five days in us
    EXPECT_EQ(ticks_to_us(1000 + 33333500 - 1000, {1, 1000000000}), 33334);
}

TEST(Timestamps, RefusesUnusableTimeBaseAndOverflow) {
    EXPECT_THROW(ticks_to_us(1, {1, 0}), ValueError);
    EXPECT_THROW(ticks_to_us(1, {0, 1}), ValueError);
    EXPECT_THROW(ticks_to_ns(INT64_MAX, {1, 1}), ValueError);
}

}  // namespace
}  // namespace zavo::mkv
