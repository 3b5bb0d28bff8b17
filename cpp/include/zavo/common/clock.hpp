#pragma once
// The one monotonic clock of the kit (the host's time.monotonic() reads the same clock).
#include <chrono>
#include <cstdint>

namespace zavo {

inline std::int64_t monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline double monotonic_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace zavo
