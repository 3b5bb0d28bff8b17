// Frame hand-over, grab in both modes, and the realtime pump thread with its pacing.
#include <cxxabi.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>


#include "mkv_seams.hpp"
#include "mkv_state.hpp"
#include "zavo/common/errors.hpp"
#include "zavo/common/immortal.hpp"
#include "zavo/common/log_util.hpp"

namespace zavo::sources {

namespace seams {
namespace {
// Lets run_mkv_after_read() skip the mutex while no hook is set. It is written only under
// after_read_mutex, together with after_read.
std::atomic<bool> after_read_installed{false};
std::mutex after_read_mutex;
// guarded by after_read_mutex
auto& after_read = immortal<std::shared_ptr<const std::function<void()>>>();
}  // namespace

// The replaced hook is moved into `old`, which outlives the locked block, so whatever the hook
// captured is destroyed after the mutex is released. A pump that has already copied the old hook
// may still be running it when this returns.
void set_mkv_after_read(std::function<void()> hook) {
    std::shared_ptr<const std::function<void()>> old;
    {
        std::lock_guard<std::mutex> lock(after_read_mutex);
        // An empty function is stored as a null pointer, so one null test tells both the flag and
        // the runner that there is nothing to call.
        old = std::exchange(after_read, hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr);
        after_read_installed = after_read != nullptr;
    }
}

// The hook is copied under the lock and called outside it: the copy keeps it alive if it is
// replaced meanwhile, and the hook may itself call set_mkv_after_read() without a deadlock.
void run_mkv_after_read() {
    if (!after_read_installed.load(std::memory_order_relaxed)) return;
    std::shared_ptr<const std::function<void()>> hook;
    {
        std::lock_guard<std::mutex> lock(after_read_mutex);
        hook = after_read;
    }
    // The hook may have been removed between the flag test and the lock.
    if (hook) (*hook)();
}
}  // namespace seams

std::int64_t MkvSource::State::packet_pts_us(const mkv::DemuxPacket& packet) {
    return mkv::ticks_to_us(*packet.pts(), packet.time_base());
}

// Compares only with a frame emitted in the same demux generation, since after a seek an earlier
// pts is expected. With 200000 emitted last in generation 3, a packet at 166667 is dropped in
// generation 3 but passes in generation 4.
bool MkvSource::State::goes_back(std::int64_t pts_us, std::int64_t generation) const {
    if (emit_generation.load() != generation) return false;
    const std::int64_t previous = last_emitted_pts_us.load();
    // Equal timestamps pass; packet_to_raw() tells such packets apart by next_idx.
    if (pts_us >= previous) return false;
    log::throttle().log(mkv_source_logger(), "mkv.pts_backwards." + path,
                        "%s: frame at pts_us %d comes after one at %d without a seek (damaged recording?); frame "
                        "dropped",
                        {log::arg(path), log::arg(pts_us), log::arg(previous)});
    return true;
}

// Makes the frame and moves the replay position with it: sequence, last emitted pts, calibration,
// camera state and frame index. Both grab modes go through here, so call it only for a packet that
// is really handed out.
RawFramePtr MkvSource::State::packet_to_raw(const mkv::DemuxPacket& packet) {
    const std::int64_t pts = packet_pts_us(packet);
    // Built before any position changes: if the allocation throws, neither the sequence nor the
    // last emitted pts has moved.
    auto payload = std::make_shared<const ByteBuffer>(packet.data(), packet.size());
    const std::int64_t seq = ++sequence;
    last_emitted_pts_us = pts;
    emit_generation = demux_generation.load();
    advance_calibration_to(pts);
    advance_camera_state_to(pts);
    const auto idx_list = index();
    if (!idx_list->empty()) {
        // One entry per packet: of the entries equal to pts, the one this packet follows on to.
        const auto [first, last] = std::equal_range(idx_list->begin(), idx_list->end(), pts);
        // With the index {0, 33333, 33333, 66667}, a pts of 33333 gives lo = 1 and hi = 3. If
        // next_idx is 2 the packet is entry 2, otherwise it is taken as entry 1.
        const auto lo = static_cast<std::int64_t>(first - idx_list->begin());
        const auto hi = static_cast<std::int64_t>(last - idx_list->begin());
        const std::int64_t expected = next_idx.load();
        if (lo < hi) {
            current_idx = expected >= lo && expected < hi ? expected : lo;
        } else if (lo > 0) {
            // No entry equals pts, so the frame counts as the entry before it: in the same index
            // 50000 gives lo = hi = 3 and current_idx 2. A pts before the first entry leaves
            // current_idx as it was.
            current_idx = lo - 1;
        }
        next_idx = current_idx.load() + 1;
    }
    auto raw = std::make_shared<RawFrame>();
    raw->payload = std::move(payload);
    raw->pts_us = pts;
    raw->sequence = seq;
    const std::int64_t current = current_idx.load();
    // current_idx is -1 after open() until an index entry is matched; the frame then carries no
    // source index.
    if (current >= 0) raw->source_frame_idx = current;
    return raw;
}

RawFramePtr MkvSource::State::grab_from_pump(std::chrono::nanoseconds timeout, const SliceHook& between_slices) {
    return pump.take(timeout, between_slices);
}

// The caller's own thread reads the container here, without pacing. A null result means paused,
// closed or at the end of the recording.
RawFramePtr MkvSource::State::grab_synchronous(std::chrono::nanoseconds timeout, const SliceHook& between_slices) {
    if (paused.load() && !emit_one_after_seek.load()) {
        // Nothing to give while paused: one pause poll, never longer than the caller's time-out.
        const auto sleep_step = [](std::chrono::nanoseconds step) {
            std::this_thread::sleep_for(step);
            return false;
        };
        wait_in_slices(std::min(seconds_to_timeout(pause_poll_s.load()), timeout), between_slices, sleep_step);
        return nullptr;
    }
    // Cleared before the read, so a request that arrives while this call is reading survives for
    // the next grab.
    emit_one_after_seek = false;
    bool saw_flush = false;
    bool rewound = false;
    while (true) {
        std::optional<mkv::DemuxPacket> packet;
        {
            // Held for one read only, so close() can take the container between two rounds; hence
            // the null test on each round.
            std::lock_guard<std::mutex> lock(pump_state_mutex);
            if (!container) return nullptr;  // closed by another thread while we were here
            packet = container->read();
        }
        // One flush packet is read past. The end is no packet at all, or a further flush packet in
        // this call.
        const bool at_end = !packet || (packet->is_flush() && saw_flush);
        if (at_end) {
            // One rewind per call: a looping file with no frames gives None instead of recursing.
            if (!loop || rewound) return nullptr;
            if (!open_flag.load()) return nullptr;
            // Called with pump_state_mutex released. A rewind that succeeds also changes
            // demux_generation, without which goes_back() would drop the frames at the start.
            seek_relative_us(0);
            rewound = true;
            saw_flush = false;
            continue;
        }
        if (packet->is_flush()) {
            saw_flush = true;
            continue;
        }
        if (goes_back(packet_pts_us(*packet), demux_generation.load())) continue;
        return packet_to_raw(*packet);
    }
}

// The next packet that is paced sets a new anchor.
void MkvSource::State::reset_pacing_anchor() {
    std::lock_guard<std::mutex> lock(pace_mutex);
    pace_t0_wall.reset();
    pace_t0_pts_us.reset();
}

// The first packet ties its pts to the wall clock, and later ones wait until as much wall time has
// passed as their pts is ahead of it. With the anchor at wall 10.0 s and pts 0, a packet at 100000
// us read at 10.04 s waits 0.06 s. A late packet does not wait.
void MkvSource::State::maybe_pace(std::int64_t pts_us, std::int64_t generation, const Event& run_stop) {
    double delay = 0.0;
    {
        std::lock_guard<std::mutex> lock(pace_mutex);
        // A packet read before a seek is stale: it neither anchors nor waits.
        if (generation != demux_generation.load()) return;
        const double now_wall = monotonic_s();
        if (!pace_t0_wall) {
            pace_t0_wall = now_wall;
            pace_t0_pts_us = pts_us;
            return;
        }
        const double elapsed = now_wall - *pace_t0_wall;
        const double target_offset = static_cast<double>(pts_us - pace_t0_pts_us.value_or(0)) / 1000000.0;
        delay = target_offset - elapsed;
    }
    // Waits outside pace_mutex, so the anchor can be reset meanwhile, and on the stop event, so a
    // stop ends the wait. The cap holds per packet: due in 2 s with a cap of 0.5 s, it goes out
    // after 0.5 s while the anchor stays.
    if (delay > 0.001) run_stop.wait(std::min(delay, max_pace_sleep_s.load()));
}

// Where the pump stands in the recording.
struct MkvSource::State::PumpCursor {
    bool iterating = false;            // reading on from where the last read left off
    std::int64_t generation = -1;      // demux generation of the packets it reads
    bool saw_flush = false;            // the packet before was a flush packet
    // Tells at_end_of_recording() whether the pass gave a frame.
    bool emitted_since_rewind = false;
};

// False means the run is over; true with an empty packet means the recording ended. Stop is tested
// under the lock because close() stops the run before it takes this lock to remove the container.
bool MkvSource::State::read_for_pump(PumpCursor& cursor, const Event& stop, std::optional<mkv::DemuxPacket>& packet) {
    std::lock_guard<std::mutex> lock(pump_state_mutex);
    if (stop.is_set() || !container) return false;
    // After a seek a flush packet from before it must not pair with one read after it.
    if (!cursor.iterating || cursor.generation != demux_generation.load()) {
        cursor.iterating = true;
        cursor.generation = demux_generation.load();
        cursor.saw_flush = false;
    }
    packet = container->read();
    return true;
}

// A looping replay rewinds and returns to pump_loop(); otherwise the thread parks here until a
// seek or a stop.
void MkvSource::State::at_end_of_recording(PumpCursor& cursor, const Event& stop) {
    if (loop) {
        if (stop.is_set() || !open_flag.load()) return;
        const bool empty_pass = !cursor.emitted_since_rewind;
        cursor.emitted_since_rewind = false;
        const std::int64_t before = demux_generation.load();
        try {
            seek_relative_us(0);
        } catch (abi::__forced_unwind&) {
            // glibc cancels a thread by unwinding with this exception and aborts the process if a
            // handler swallows it, so it must pass the catch-all below.
            throw;
        } catch (...) {
            if (!open_flag.load()) return;  // closed under us: the loop ends at its next test
            throw;
        }
        // A rewind that fails, or one that finds no frame again, waits instead of spinning.
        if (empty_pass || demux_generation.load() == before) stop.wait(pause_poll_s.load());
        return;
    }
    // The source reports itself paused at the end, but the thread lives on so that a later seek
    // can replay. resume() alone does not end this wait, which watches only the stop event and the
    // generation.
    paused = true;
    const std::int64_t parked_at = demux_generation.load();
    while (!stop.is_set() && demux_generation.load() == parked_at) stop.wait(pause_poll_s.load());
    cursor.iterating = false;
}

// Catches a pause that came while the packet was being paced. The packet is held, not lost: true
// lets it out after resume(), false drops it because of a stop or a seek.
bool MkvSource::State::hold_while_paused(std::int64_t generation, const Event& stop) {
    const auto stale = [&] { return stop.is_set() || generation != demux_generation.load(); };
    if (stale()) return false;
    while (paused.load() && !emit_one_after_seek.load() && !stale()) stop.wait(pause_poll_s.load());
    // Tested again because a seek may have ended the wait; the old packet must not go out in place
    // of the one sought.
    return !stale();
}

// Thread body of a realtime run: read, drop what goes back, pace, hold while paused, then
// dispatch. goes_back() comes before maybe_pace(), so a dropped packet neither sets the anchor nor
// costs a wait.
void MkvSource::State::pump_loop(const FramePump::RunToken& run_stop) {
    const Event& stop = *run_stop;
    PumpCursor cursor;
    try {
        while (!stop.is_set()) {
            if (paused.load() && !emit_one_after_seek.load()) {
                stop.wait(pause_poll_s.load());
                continue;
            }
            std::optional<mkv::DemuxPacket> packet;
            if (!read_for_pump(cursor, stop, packet)) break;
            // The end: no packet, or a second flush packet in a row.
            if (!packet || (packet->is_flush() && cursor.saw_flush)) {
                at_end_of_recording(cursor, stop);
                continue;
            }
            // Set for each packet, so a frame between two flush packets starts the count anew.
            cursor.saw_flush = packet->is_flush();
            if (cursor.saw_flush) continue;
            const std::int64_t pts_us = packet_pts_us(*packet);
            if (goes_back(pts_us, cursor.generation)) continue;
            seams::run_mkv_after_read();
            maybe_pace(pts_us, cursor.generation, stop);
            if (!hold_while_paused(cursor.generation, stop)) continue;

            const RawFramePtr raw = packet_to_raw(*packet);
            // Cleared only once a frame is made: a stale packet dropped above leaves the request
            // standing for the next one.
            emit_one_after_seek = false;
            cursor.emitted_since_rewind = true;
            pump.dispatch(raw, run_stop, mkv_source_logger());
        }
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const ForeignError& e) {
        if (e.is_interrupt()) {  // not caught: ends the thread as an uncaught exception
            // Needed here because the rethrow skips the call at the end of the function.
            pump.mark_exited(run_stop);
            throw;
        }
        mkv_source_logger().exception(log::ERROR, std::current_exception(), "MkvSource pump thread crashed");
    } catch (...) {
        mkv_source_logger().exception(log::ERROR, std::current_exception(), "MkvSource pump thread crashed");
    }
    pump.mark_exited(run_stop);
}

}  // namespace zavo::sources
