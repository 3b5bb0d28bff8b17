#pragma once
// The one conversion of container timestamps: ticks of a stream's time base to microseconds (or
// nanoseconds), rounded to the nearest unit with halves away from zero, in exact 128-bit
// arithmetic. Every reader of the kit (replay index, pump, histories, live capture) goes through it.
#include <cstdint>

#include "zavo/mkv/demuxer.hpp"

namespace zavo::mkv {

// Throws ValueError for a time base with a zero numerator or denominator, or a result beyond the
// 64-bit range.
std::int64_t ticks_to_us(std::int64_t ticks, Rational time_base);
std::int64_t ticks_to_ns(std::int64_t ticks, Rational time_base);

// The farthest a packet may lie from file time zero, in microseconds: every reader turns an
// offset, as the file keeps it (whole milliseconds), into nanoseconds (ticks_to_ns, the anchors)
// within 64 bits.
inline constexpr std::int64_t kMaxOffsetUs = INT64_MAX / 1000 / 1000 * 1000;
inline bool offset_fits(std::int64_t offset_us) { return offset_us >= -kMaxOffsetUs && offset_us <= kMaxOffsetUs; }

}  // namespace zavo::mkv
