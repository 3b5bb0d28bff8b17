/*
 * Races one writer thread against a reader that keeps taking snapshots, then compares exact totals
 * once the writer has been joined. A second test fills a small ring past its size to fix which
 * samples survive and how percentiles read them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "zavo/pipeline/metrics.hpp"

using zavo::pipeline::LatencyRing;
using zavo::pipeline::MetricsCollector;

// A worker writing while a reader rolls windows and re-sorts rings loses nothing.
TEST(MetricsCollector, WorkerWritesWhileHostReads) {
    MetricsCollector metrics;
    std::atomic<bool> done{false};
    constexpr int kFrames = 200000;
    std::thread worker([&] {
        for (int i = 0; i < kFrames; ++i) {
            metrics.on_camera_frame();
            metrics.on_camera_drop(2);
            metrics.add_latency(MetricsCollector::Stage::Decode, i % 1000);
            metrics.add_latency("worker_loop", 5);
            metrics.set_inflight(i % 3);
        }
        done = true;
    });
    std::int64_t last_drops = 0;
    while (!done) {
        auto m = metrics.metrics();
        EXPECT_GE(m->camera_drops, last_drops);
        EXPECT_LE(m->decode_p50_us, 999);
        last_drops = m->camera_drops;
    }
    worker.join();
    EXPECT_EQ(metrics.camera_rate().count(), kFrames);
    auto m = metrics.metrics();
    EXPECT_EQ(m->camera_drops, 2 * kFrames);
    EXPECT_EQ(m->worker_loop_p50_us, 5);
    // The loop adds 200000 decode samples, yet the ring holds its last 256 and does not grow.
    EXPECT_EQ(metrics.ring(MetricsCollector::Stage::Decode).samples().size(), 256u);
}

TEST(LatencyRing, KeepsNewestSamplesInOrder) {
    LatencyRing ring(4);
    // Six samples go into four slots, so 10 and 20 are overwritten; percentiles 0.0 and 1.0 then
    // give the smallest and largest survivor, 30 and 60.
    for (int i = 1; i <= 6; ++i) ring.add(i * 10);
    EXPECT_EQ(ring.samples(), (std::vector<double>{30, 40, 50, 60}));
    EXPECT_EQ(ring.percentile(0.0), 30);
    EXPECT_EQ(ring.percentile(1.0), 60);
}
