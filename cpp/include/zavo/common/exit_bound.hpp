#pragma once
// At exit every wait is bounded, whatever limit the user set (None or inf included): once the exit
// hook has begun, a wait lasts at most kExitWaitBound and what it waited for is abandoned.
#include <algorithm>
#include <chrono>

namespace zavo {

inline constexpr std::chrono::nanoseconds kExitWaitBound = std::chrono::seconds(10);

// True once stop_all_for_exit has begun (it stays so until the process ends).
bool exit_began() noexcept;

// `limit`, cut to kExitWaitBound once the exit hook has begun.
inline std::chrono::nanoseconds exit_bounded(std::chrono::nanoseconds limit) {
    return exit_began() ? std::min(limit, kExitWaitBound) : limit;
}

}  // namespace zavo
