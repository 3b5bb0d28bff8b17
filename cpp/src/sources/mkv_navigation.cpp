// Seeks, frame seeks and the replayed calibration and camera-state histories.
#include <cxxabi.h>
#include <algorithm>
#include <cmath>
#include <exception>
#include <iterator>
#include <optional>

#include "mkv_state.hpp"
#include "zavo/common/errors.hpp"
#include "zavo/common/log_util.hpp"

namespace zavo::sources {

namespace {
constexpr std::size_t kCalibrationCacheLimit = 16;  // emptied before storing when it holds more
}

std::optional<double> MkvSource::State::end_us() const {
    std::lock_guard<std::mutex> lock(info_mutex);
    const std::int64_t last = frame_pts->empty() ? 0 : frame_pts->back();
    const std::int64_t end = std::max(duration_us, last);
    if (end <= 0) return std::nullopt;
    return static_cast<double>(end);
}

void MkvSource::State::reposition(double target_us, std::int64_t frame_idx, std::int64_t skip_packets) {
    const double tb_f = video_time_base.to_double();
    if (!(tb_f > 0.0)) throw RuntimeError("video stream has no usable time base");
    // A container without a known end: the tick target saturates at the 64-bit range.
    const double ticks = std::clamp(std::nearbyint(target_us / 1000000.0 / tb_f), -0x1p62, 0x1p62);
    const auto target = static_cast<std::int64_t>(ticks);
    if (frame_idx < 0) {
        // A time seek lands on the first packet of the last timestamp at or before the target (the first
        // frame for a target before it): the frame the replay now stands at.
        const auto list = index();
        if (!list->empty()) {
            const std::int64_t landing = mkv::ticks_to_us(target, video_time_base);
            auto at = std::upper_bound(list->begin(), list->end(), landing);
            if (at != list->begin()) at = std::lower_bound(list->begin(), list->end(), *std::prev(at));
            frame_idx = static_cast<std::int64_t>(at - list->begin());
        }
    }
    {
        std::lock_guard<std::mutex> lock(pump_state_mutex);
        if (!container) throw RuntimeError("MkvSource not open");
        container->seek(video_stream, target);
        // The seek lands on the first packet of a timestamp; a later one of the same timestamp is
        // reached by reading past those before it.
        for (std::int64_t k = 0; k < skip_packets;) {
            const std::optional<mkv::DemuxPacket> packet = container->read();
            if (!packet) break;
            if (!packet->is_flush()) ++k;
        }
        // The one place a move sets the position: steps go on from here, whether or not the frame
        // there has been handed out yet.
        next_idx = frame_idx;
        if (frame_idx >= 0) current_idx = frame_idx;
        ++demux_generation;
        pump.clear_slot();
    }
    reset_pacing_anchor();
}

void MkvSource::State::seek_relative_us(double pts_us) {
    require_open();
    if (std::isnan(pts_us)) {
        throw ValueError("seek_relative_us: pts_us is NaN; give a position in microseconds from the recording's "
                         "first frame");
    }
    // A target before the start or past the end goes to the first or the last frame.
    const double target = std::min(std::max(pts_us, 0.0), end_us().value_or(0x1p62));
    try {
        reposition(target);
    } catch (...) {
        mkv_source_logger().exception(log::ERROR, std::current_exception(), "seek failed");
        return;
    }
    const auto position = static_cast<std::int64_t>(std::trunc(target));
    last_emitted_pts_us = position;
    advance_calibration_to(position);
    advance_camera_state_to(position);
    emit_one_after_seek = true;
}

void MkvSource::State::seek_to_frame_idx(std::int64_t idx) {
    const auto list = index();
    if (idx < 0 || idx >= static_cast<std::int64_t>(list->size())) {
        throw IndexError("list index out of range");
    }
    const std::int64_t target_pts = (*list)[static_cast<std::size_t>(idx)];
    const auto first_same = std::lower_bound(list->begin(), list->end(), target_pts);
    const std::int64_t skip = idx - static_cast<std::int64_t>(first_same - list->begin());
    try {
        reposition(static_cast<double>(target_pts), idx, skip);
    } catch (...) {
        mkv_source_logger().exception(log::ERROR, std::current_exception(), "frame-idx seek failed (idx=%d)", idx);
        return;
    }
    last_emitted_pts_us = target_pts;
    advance_calibration_to(target_pts);
    advance_camera_state_to(target_pts);
    emit_one_after_seek = true;
}

void MkvSource::State::set_active_calibration(CalibrationPtr calibration) {
    CalibrationPtr previous;
    std::lock_guard<std::mutex> lock(calibration_mutex);
    previous = std::exchange(active_calibration, std::move(calibration));
}

void MkvSource::State::advance_calibration_to(std::int64_t pts_us) {
    std::shared_ptr<const History> history;
    {
        std::lock_guard<std::mutex> lock(info_mutex);
        history = cal_history;
    }
    const HistoryEntry* chosen = select_history_entry(*history, pts_us);
    if (!chosen) {
        CalibrationPtr previous;
        std::lock_guard<std::mutex> lock(calibration_mutex);
        previous = std::exchange(active_calibration, base_calibration);
        return;
    }
    {
        CalibrationPtr previous;
        std::lock_guard<std::mutex> lock(calibration_mutex);
        const auto found = calibration_cache.find(chosen->payload.get());
        if (found != calibration_cache.end()) {
            previous = std::exchange(active_calibration, found->second.calibration);
            return;
        }
    }
    CalibrationPtr built;
    try {
        if (!builder) throw RuntimeError("no calibration builder is installed");
        built = builder(*chosen->payload);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        // Tried again at every frame the entry covers: one record per entry and spell, with a count.
        log::throttle().log_exception(mkv_source_logger(),
                                      "calibration entry " + path + "@" + std::to_string(chosen->rel_us),
                                      std::current_exception(), "_advance_calibration_to: from_dict failed", {},
                                      log::ERROR);
        return;
    }
    std::map<const Json*, CacheEntry> emptied;  // released after the lock: it may hold Python objects
    CalibrationPtr previous;
    CacheEntry displaced;  // an entry built meanwhile by another thread, also released after the lock
    std::lock_guard<std::mutex> lock(calibration_mutex);
    if (calibration_cache.size() > kCalibrationCacheLimit) emptied.swap(calibration_cache);
    CacheEntry& slot = calibration_cache[chosen->payload.get()];
    displaced = std::move(slot);
    slot = CacheEntry{chosen->payload, built};
    previous = std::exchange(active_calibration, built);
}

void MkvSource::State::advance_camera_state_to(std::int64_t pts_us) {
    std::shared_ptr<const History> history;
    {
        std::lock_guard<std::mutex> lock(info_mutex);
        history = camera_state_history;
    }
    const HistoryEntry* chosen = select_history_entry(*history, pts_us);
    auto next = chosen ? chosen->payload : std::make_shared<const Json>(Json::object());
    std::shared_ptr<const Json> previous;
    std::lock_guard<std::mutex> lock(calibration_mutex);
    previous = std::exchange(current_camera_state, std::move(next));
}

}  // namespace zavo::sources
