/*
 * Pins down the integer conversions between stream ticks, nanoseconds and microseconds, which
 * round down on both sides of zero.
 */
#include <gtest/gtest.h>

#include "zavo/sources/camera_source.hpp"

using namespace zavo::sources;

TEST(CameraTimeline, ConvertsExactlyAndFloors) {
    struct Case {
        std::int64_t pts;
        int num, den;
        std::int64_t ns;
    };
    // In the five-day case, pts times 1000000000 would be 4.32e20, beyond 64 bits, though the
    // result fits.
    const Case cases[] = {
        {33333, 1, 1000000, 33333000},
        {3, 1, 90000, 33333},                          // 33333.33 floored
        {-3, 1, 90000, -33334},                        // floored towards minus infinity
        {432000LL * 1000000, 1, 1000000, 432000LL * 1000000000},  // five days of uptime in microseconds
        {10, 1, 30, 333333333},
    };
    for (const auto& c : cases) EXPECT_EQ(pts_to_ns(c.pts, c.num, c.den), c.ns) << c.pts << "/" << c.den;

    EXPECT_EQ(ns_to_pts_us(1000, 1000), 0);
    EXPECT_EQ(ns_to_pts_us(999, 1000), -1);
    EXPECT_EQ(ns_to_pts_us(1000 + 33333999, 1000), 33333);
    // -1 - 1000 is -1001 ns, or -1.001 us, which floors to -2.
    EXPECT_EQ(ns_to_pts_us(-1, 1000), -2);
}
