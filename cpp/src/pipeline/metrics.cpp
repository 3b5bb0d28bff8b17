/*
 * Gathers frame rates, drop counts and stage latencies and hands them out as one snapshot. Event
 * calls add to atomic counters, rolling rates and latency rings; metrics() reads them into a fresh
 * PipelineMetrics. While frozen, the other events are ignored and metrics() keeps returning the
 * snapshot taken at the freeze, but skipped frames are still counted. Rates move on only when they
 * are read, since rate() itself closes the window. Where both are needed, the freeze lock is taken
 * before the skips lock.
 */
#include "zavo/pipeline/metrics.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "zavo/common/errors.hpp"

namespace zavo::pipeline {

// Refuses NaN and infinities, then clamps: 0.3 becomes 1 and anything above kMaxLatencySampleUs
// becomes that limit.
double latency_sample(const char* call, double us) {
    if (!std::isfinite(us))
        throw ValueError(std::string(call) + ": us must be a finite number of microseconds, got " +
                         (std::isnan(us) ? "nan" : us > 0 ? "inf" : "-inf") + "; pass the measured duration");
    return std::clamp(us, 1.0, kMaxLatencySampleUs);
}

void add_saturating(std::atomic<std::int64_t>& counter, std::int64_t n) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    std::int64_t current = counter.load(std::memory_order_relaxed);
    std::int64_t next;
    do {
        // Compares with the limit minus n, because current + n could itself overflow. With current
        // 3 below the maximum and n = 5 the result is the maximum. A failed exchange reloads
        // current, so the sum is worked out again.
        if (n > 0 && current > kMax - n)
            next = kMax;
        else if (n < 0 && current < kMin - n)
            next = kMin;
        else
            next = current + n;
    } while (!counter.compare_exchange_weak(current, next, std::memory_order_relaxed));
}

// ---- RollingCounter

RollingCounter::RollingCounter(double alpha) : alpha_(alpha), last_window_t_(monotonic_s()) {}

double RollingCounter::rate() {
    std::lock_guard lock(window_mutex_);
    const double now = monotonic_s();
    const double dt = now - last_window_t_;
    if (dt >= WINDOW_S) {
        const std::int64_t count = count_.load(std::memory_order_relaxed);
        // If the count went from 100 to 130 and dt is 1 s, inst is 30; blended with an earlier 20
        // at alpha 0.5 that gives 25. Until WINDOW_S has passed, calls return the last smoothed
        // value.
        double inst = (static_cast<double>(count) - static_cast<double>(last_window_count_)) / dt;
        if (!(inst > 0.0)) inst = 0.0;
        // Zero stands for no reading yet, so the first window is taken whole instead of being
        // blended with 0.
        if (smoothed_rate_ == 0.0)
            smoothed_rate_ = inst;
        else
            smoothed_rate_ = alpha_ * inst + (1.0 - alpha_) * smoothed_rate_;
        last_window_count_ = count;
        last_window_t_ = now;
    }
    return smoothed_rate_;
}

void RollingCounter::reset() {
    std::lock_guard lock(window_mutex_);
    count_.store(0, std::memory_order_relaxed);
    last_window_count_ = 0;
    last_window_t_ = monotonic_s();
    smoothed_rate_ = 0.0;
}

std::int64_t RollingCounter::last_window_count() const {
    std::lock_guard lock(window_mutex_);
    return last_window_count_;
}

double RollingCounter::last_window_t() const {
    std::lock_guard lock(window_mutex_);
    return last_window_t_;
}

double RollingCounter::smoothed_rate() const {
    std::lock_guard lock(window_mutex_);
    return smoothed_rate_;
}

void RollingCounter::set_last_window_t(double t) {
    std::lock_guard lock(window_mutex_);
    last_window_t_ = t;
}

void RollingCounter::set_smoothed_rate(double rate) {
    std::lock_guard lock(window_mutex_);
    smoothed_rate_ = rate;
}

// ---- LatencyRing

LatencyRing::LatencyRing(std::size_t n) : capacity_(n) { buf_.reserve(n); }

void LatencyRing::add(double us) {
    const double sample = latency_sample("add", us);
    std::lock_guard lock(mutex_);
    if (capacity_ == 0) return;
    if (buf_.size() < capacity_) {
        buf_.push_back(sample);
    } else {
        // Once the ring is full, head_ marks the oldest sample. With room for 3, adding 1, 2, 3, 4
        // leaves 4, 2, 3 in the buffer and head_ at 1.
        buf_[head_] = sample;
        head_ = (head_ + 1) % capacity_;
    }
    dirty_ = true;
}

// Returns an existing sample by nearest rank, cut to whole microseconds, without interpolating.
// The sorted copy is reused until add() or reset() marks it dirty, so reading p50 and p95 in a row
// sorts once.
std::int64_t LatencyRing::percentile(double p) {
    std::lock_guard lock(mutex_);
    if (buf_.empty()) return 0;
    if (dirty_) {
        sorted_.assign(buf_.begin(), buf_.end());
        std::sort(sorted_.begin(), sorted_.end());
        dirty_ = false;
    }
    const auto m = static_cast<double>(sorted_.size());
    // With 4 samples and p = 0.5 the rank 1.5 rounds to 2; with 6 samples 2.5 also rounds to 2.
    // With 5 samples and p = 0.95, 3.8 rounds to 4, the largest.
    double index = std::nearbyint(p * (m - 1.0));  // ties to even under the default rounding mode
    index = std::max(0.0, std::min(index, m - 1.0));
    return static_cast<std::int64_t>(sorted_[static_cast<std::size_t>(index)]);
}

void LatencyRing::reset() {
    std::lock_guard lock(mutex_);
    buf_.clear();
    // Must return to 0: while the ring refills, samples() takes index head_ as the oldest.
    head_ = 0;
    sorted_.clear();
    dirty_ = true;
}

std::vector<double> LatencyRing::samples() const {
    std::lock_guard lock(mutex_);
    std::vector<double> out;
    out.reserve(buf_.size());
    // head_ is 0 until the ring is full, so this runs from oldest to newest in both cases: 4, 2, 3
    // with head_ at 1 gives 2, 3, 4.
    for (std::size_t i = 0; i < buf_.size(); ++i) out.push_back(buf_[(head_ + i) % buf_.size()]);
    return out;
}

bool LatencyRing::dirty() const {
    std::lock_guard lock(mutex_);
    return dirty_;
}

// ---- MetricsCollector

void MetricsCollector::on_camera_frame() {
    if (frozen()) return;
    camera_rate_.tick();
}

void MetricsCollector::on_inference_done() {
    if (frozen()) return;
    inference_rate_.tick();
}

namespace {

// Drop counts and the in-flight gauge are counts of frames: never below zero.
void check_count(const char* call, std::int64_t n) {
    if (n < 0) throw ValueError(std::string(call) + ": n must be a count of 0 or more, got " + std::to_string(n));
}

}  // namespace

void MetricsCollector::on_camera_drop(std::int64_t n) {
    check_count("on_camera_drop", n);
    if (frozen()) return;
    add_saturating(camera_drops_, n);
    camera_drops_rate_.tick(n);
}

void MetricsCollector::on_output_drop(std::int64_t n) {
    check_count("on_output_drop", n);
    if (frozen()) return;
    add_saturating(output_drops_, n);
    output_drops_rate_.tick(n);
}

void MetricsCollector::set_inflight(std::int64_t n) {
    check_count("set_inflight", n);
    if (frozen()) return;
    inflight_.store(n, std::memory_order_relaxed);
}

void MetricsCollector::add_latency(Stage stage, double us) {
    latency_sample("add_latency", us);  // refused also while frozen
    if (frozen()) return;
    ring(stage).add(us);
}

void MetricsCollector::add_latency(std::string_view stage, double us) {
    latency_sample("add_latency", us);
    if (frozen()) return;
    // A name that matches none of the five stages is dropped without an error.
    if (stage == "decode") add_latency(Stage::Decode, us);
    else if (stage == "rectify") add_latency(Stage::Rectify, us);
    else if (stage == "inference") add_latency(Stage::Inference, us);
    else if (stage == "postprocess") add_latency(Stage::Postprocess, us);
    else if (stage == "worker_loop") add_latency(Stage::WorkerLoop, us);
}

std::shared_ptr<const PipelineMetrics> MetricsCollector::metrics() {
    {
        std::lock_guard lock(freeze_mutex_);
        if (frozen_snapshot_) {
            // The same snapshot until a skip changes it (a step while paused may skip a frame).
            std::lock_guard skips(skips_mutex_);
            if (frozen_snapshot_->frames_skipped != frames_skipped_ ||
                frozen_snapshot_->last_skip_reason != last_skip_reason_) {
                // Changes a copy, since readers may still hold the snapshot handed out earlier.
                auto m = std::make_shared<PipelineMetrics>(*frozen_snapshot_);
                m->frames_skipped = frames_skipped_;
                m->last_skip_reason = last_skip_reason_;
                frozen_snapshot_ = std::move(m);
            }
            return frozen_snapshot_;
        }
    }
    return live_metrics();
}

// Does not look at frozen(), so a skip during a pause is counted and metrics() can show it.
void MetricsCollector::on_frame_skipped(std::string reason) {
    std::lock_guard lock(skips_mutex_);
    if (frames_skipped_ < std::numeric_limits<std::int64_t>::max()) ++frames_skipped_;
    last_skip_reason_ = std::move(reason);
}

void MetricsCollector::clear_skips() {
    std::lock_guard lock(skips_mutex_);
    frames_skipped_ = 0;
    last_skip_reason_.reset();
}

std::shared_ptr<const PipelineMetrics> MetricsCollector::live_metrics() {
    auto m = std::make_shared<PipelineMetrics>();
    // Reading a rate may close its window, so building a snapshot has side effects. The fields are
    // read one after another, not at one instant.
    m->camera_fps = camera_rate_.rate();
    m->inference_fps = inference_rate_.rate();
    m->camera_drops = camera_drops_.load(std::memory_order_relaxed);
    m->output_drops = output_drops_.load(std::memory_order_relaxed);
    m->camera_drops_per_s = camera_drops_rate_.rate();
    m->output_drops_per_s = output_drops_rate_.rate();
    m->decode_p50_us = ring(Stage::Decode).percentile(0.5);
    m->rectify_p50_us = ring(Stage::Rectify).percentile(0.5);
    m->inference_p50_us = ring(Stage::Inference).percentile(0.5);
    m->inference_p95_us = ring(Stage::Inference).percentile(0.95);
    m->postprocess_p50_us = ring(Stage::Postprocess).percentile(0.5);
    m->worker_loop_p50_us = ring(Stage::WorkerLoop).percentile(0.5);
    m->worker_loop_p95_us = ring(Stage::WorkerLoop).percentile(0.95);
    m->inference_in_flight = inflight_.load(std::memory_order_relaxed);
    std::lock_guard lock(skips_mutex_);
    m->frames_skipped = frames_skipped_;
    m->last_skip_reason = last_skip_reason_;
    return m;
}

void MetricsCollector::set_frozen(bool frozen) {
    std::lock_guard lock(freeze_mutex_);
    if (frozen == frozen_.load(std::memory_order_acquire)) return;
    // Takes the snapshot before the flag goes up; the lock makes metrics() wait until both have
    // changed.
    frozen_snapshot_ = frozen ? live_metrics() : nullptr;
    frozen_.store(frozen, std::memory_order_release);
}

// Leaves the skip counts, the in-flight gauge and a frozen snapshot alone, and works whether or
// not the metrics are frozen.
void MetricsCollector::reset() {
    camera_drops_.store(0, std::memory_order_relaxed);
    output_drops_.store(0, std::memory_order_relaxed);
    camera_rate_.reset();
    inference_rate_.reset();
    camera_drops_rate_.reset();
    output_drops_rate_.reset();
    for (auto& r : rings_) r.reset();
}

}  // namespace zavo::pipeline
