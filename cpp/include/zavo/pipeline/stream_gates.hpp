#pragma once
// The five output-stream gates and their dependency rules. The worker is the only writer while it
// runs; host threads take copies, so every access goes through one small lock.
#include <array>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "zavo/common/errors.hpp"

namespace zavo::pipeline {

inline constexpr std::size_t kStreamCount = 5;
enum Stream : std::size_t { Raw = 0, Rectified = 1, Disparity = 2, Depth = 3, Cloud = 4 };

// "raw", "rectified", "disparity", "depth", "cloud", in this order.
const std::array<std::string, kStreamCount>& stream_names();
// The upstream streams each stream needs, listed in full (indirect ones included).
const std::array<std::vector<Stream>, kStreamCount>& stream_deps();
// Index of a stream name (exact match); -1 for anything else.
int stream_index(const std::string& name);

using GateValues = std::array<bool, kStreamCount>;

// The gates with exactly the streams `on` switched on.
constexpr GateValues gates_on(std::initializer_list<Stream> on) {
    GateValues values{};
    for (Stream s : on) values[s] = true;
    return values;
}
// A new pipeline's gates: depth only.
inline constexpr GateValues kDefaultGates = gates_on({Depth});

class StreamGates {
public:
    explicit StreamGates(GateValues values = kDefaultGates) : values_(values) {}
    bool get(Stream s) const {
        std::lock_guard lock(mutex_);
        return values_[s];
    }
    void set(Stream s, bool on) {
        std::lock_guard lock(mutex_);
        values_[s] = on;
    }
    GateValues snapshot() const {
        std::lock_guard lock(mutex_);
        return values_;
    }

private:
    mutable std::mutex mutex_;
    GateValues values_;
};

class SetStreamEnabledCommand;
// The ValueError for a name that is no stream (`given_repr`, the name as Python shows it), listing the streams.
ValueError unknown_stream(const std::string& given_repr);
// Enables a stream with its upstream streams, or disables it (refused while an enabled stream
// needs it, unless cascading). unknown_stream for any other name.
void apply_stream_enabled(StreamGates& gates, SetStreamEnabledCommand& cmd);

}  // namespace zavo::pipeline
