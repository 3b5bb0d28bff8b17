#pragma once
// Pipeline rates, drops and stage latencies. The worker's side only counts and appends; window
// arithmetic and sorting happen on the reader's thread. Every counter and ring may be written by
// the worker while any host thread reads.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zavo/common/clock.hpp"
#include "zavo/pipeline/types.hpp"

namespace zavo::pipeline {

// Length of a rate window in seconds.
inline constexpr double WINDOW_S = 1.0 / 3.0;

// The largest latency sample kept, in microseconds (2**62): a larger one is stored as this, so that
// every percentile fits an int64.
inline constexpr double kMaxLatencySampleUs = 4611686018427387904.0;

// A latency sample as a ring stores it: at least 1 and at most kMaxLatencySampleUs. ValueError,
// naming `call`, for NaN or an infinity.
double latency_sample(const char* call, double us);

// Adds n to a counter, saturating at the int64 range instead of wrapping.
void add_saturating(std::atomic<std::int64_t>& counter, std::int64_t n);

// A cumulative counter with a rate smoothed over windows that reads roll.
class RollingCounter {
public:
    explicit RollingCounter(double alpha = 0.85);

    void tick(std::int64_t n = 1) { add_saturating(count_, n); }
    std::int64_t count() const { return count_.load(std::memory_order_relaxed); }
    double rate();
    void reset();

    // Window state, for inspection.
    double alpha() const { return alpha_; }
    std::int64_t last_window_count() const;
    double last_window_t() const;
    double smoothed_rate() const;
    void set_last_window_t(double t);
    void set_smoothed_rate(double rate);

private:
    const double alpha_;
    std::atomic<std::int64_t> count_{0};
    mutable std::mutex window_mutex_;
    std::int64_t last_window_count_ = 0;
    double last_window_t_;
    double smoothed_rate_ = 0.0;
};

// The newest n latency samples (microseconds); percentiles from a sorted copy rebuilt on read.
class LatencyRing {
public:
    explicit LatencyRing(std::size_t n = 256);

    void add(double us);
    std::int64_t percentile(double p);
    void reset();

    std::size_t capacity() const { return capacity_; }
    std::vector<double> samples() const;  // oldest first
    bool dirty() const;

private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::vector<double> buf_;  // ring storage
    std::size_t head_ = 0;     // index of the oldest sample once full
    bool dirty_ = true;
    std::vector<double> sorted_;
};

class MetricsCollector {
public:
    enum class Stage { Decode, Rectify, Inference, Postprocess, WorkerLoop };

    MetricsCollector() = default;

    // Worker-side updates; ignored while frozen.
    void on_camera_frame();
    void on_inference_done();
    void on_camera_drop(std::int64_t n = 1);
    void on_output_drop(std::int64_t n = 1);
    void set_inflight(std::int64_t n);
    void add_latency(Stage stage, double us);
    // By stage name; a name outside the five stages is ignored.
    void add_latency(std::string_view stage, double us);

    // A frame of the run that could not be used, and why. Counted also while frozen and kept by
    // reset(): the count belongs to the run, which clear_skips() starts.
    void on_frame_skipped(std::string reason);
    void clear_skips();

    // While frozen the snapshot taken at freezing, else a fresh record; the skip count is always
    // the live one.
    std::shared_ptr<const PipelineMetrics> metrics();
    std::shared_ptr<const PipelineMetrics> live_metrics();
    void set_frozen(bool frozen);
    bool frozen() const { return frozen_.load(std::memory_order_acquire); }
    void reset();

    RollingCounter& camera_rate() { return camera_rate_; }
    RollingCounter& inference_rate() { return inference_rate_; }
    LatencyRing& ring(Stage stage) { return rings_[static_cast<std::size_t>(stage)]; }

private:
    RollingCounter camera_rate_;
    RollingCounter inference_rate_;
    std::atomic<std::int64_t> camera_drops_{0};
    std::atomic<std::int64_t> output_drops_{0};
    RollingCounter camera_drops_rate_;
    RollingCounter output_drops_rate_;
    std::atomic<std::int64_t> inflight_{0};
    std::array<LatencyRing, 5> rings_;
    std::atomic<bool> frozen_{false};
    std::mutex freeze_mutex_;  // serialises set_frozen; guards frozen_snapshot_
    std::shared_ptr<const PipelineMetrics> frozen_snapshot_;
    mutable std::mutex skips_mutex_;
    std::int64_t frames_skipped_ = 0;
    std::optional<std::string> last_skip_reason_;
};

}  // namespace zavo::pipeline
