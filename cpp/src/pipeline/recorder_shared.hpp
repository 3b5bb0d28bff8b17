#pragma once
// State shared by the recorder's public side and its writer thread. The writer's body holds a
// reference, so a writer that outlives its MkvRecorder (stop time-out) still has its state.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "zavo/common/thread.hpp"
#include "zavo/mkv/file_claims.hpp"
#include "zavo/pipeline/recorder.hpp"
#include "zavo/common/sync.hpp"

namespace zavo::pipeline {

// The marker that ends the writer's loop.
struct RecorderStop {};
// What the writer's queue carries; a default item is the stop marker.
using RecorderItem = std::variant<RecorderStop, RawFramePtr, MetadataEvent>;

struct RecorderShared : Stoppable {
    RecorderShared(MkvRecorderConfig cfg, T0Provider t0, CameraStateProvider state)
        : config(std::move(cfg)), t0_provider(std::move(t0)), camera_state_provider(std::move(state)),
          queue(config.max_queue > 0 ? static_cast<std::size_t>(config.max_queue) : 0, QueueFull::Block) {}

    void stop_for_exit() override;
    // Queues an item of a running recording without waiting; an item the full queue refuses, or
    // one offered after a writer crash, is counted in `refused`. False when it was not queued.
    bool offer(RecorderItem item, std::atomic<std::int64_t>& refused);
    // The writer crashed: no item is queued from here on (the writer drains what is queued).
    void mark_crashed();

    // Set once by the constructor.
    MkvRecorderConfig config;
    bool transcode_yuyv_to_mjpeg = false;
    T0Provider t0_provider;
    CameraStateProvider camera_state_provider;
    BoundedQueue<RecorderItem> queue;  // feeders only try_put: they never wait

    // Set by start() before the writer exists.
    RecorderTimings timings;

    std::atomic<bool> stop_requested{false};
    std::atomic<bool> running{false};
    std::atomic<bool> paused{false};
    std::atomic<bool> started_once{false};
    std::atomic<bool> crashed{false};
    std::mutex offer_mutex;  // an offer and the crash mark never interleave

    std::atomic<std::int64_t> frames_written{0};
    std::atomic<std::int64_t> bytes_written{0};
    std::atomic<std::int64_t> dropped{0};
    std::atomic<std::int64_t> duration_us{0};
    std::atomic<std::int64_t> metadata_dropped{0};

    // Written once by the writer at the first frame; `anchored` publishes them.
    std::atomic<bool> anchored{false};
    std::atomic<std::int64_t> first_pts_us{0};
    std::atomic<std::int64_t> t0_monotonic_ns{0};
    std::atomic<std::int64_t> t0_utc_ns{0};

    // Texts, guarded by text_mutex (never log while holding it).
    mutable std::mutex text_mutex;
    std::optional<std::string> error;
    std::string record_started_iso;

    void set_error(std::string text) {
        std::lock_guard<std::mutex> lock(text_mutex);
        error = std::move(text);
    }
    std::optional<std::string> get_error() const {
        std::lock_guard<std::mutex> lock(text_mutex);
        return error;
    }

    // The writer thread and the latch its body sets when it returns.
    mutable std::mutex thread_mutex;
    std::shared_ptr<ThreadHandle> thread;
    std::shared_ptr<Event> writer_done;
    std::unique_ptr<mkv::WriteClaim> write_claim;  // the path, from start() until the writer ends
    void release_write_claim() {
        std::unique_ptr<mkv::WriteClaim> claim;
        {
            std::lock_guard<std::mutex> lock(thread_mutex);
            claim = std::move(write_claim);
        }
    }
    std::shared_ptr<ThreadHandle> writer_thread() const {
        std::lock_guard<std::mutex> lock(thread_mutex);
        return thread;
    }
};

// Body of the writer thread (recorder_writer.cpp).
void run_recorder_writer(const std::shared_ptr<RecorderShared>& shared);

}  // namespace zavo::pipeline
