#pragma once
// The contract between frame sources (replay, live camera, Python subclasses) and their users.
// Members without a base default throw NotImplementedError here; every source defines them.
// Callers hold no GIL: a Python subclass is reached through the trampoline of the bindings, which
// takes the GIL for each call (bindings/sources/_glue/frame_source_trampoline.hpp).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "zavo/common/json.hpp"
#include "zavo/sources/types.hpp"

namespace zavo::calibration {
class Calibration;
}

namespace zavo::sources {

// A calibration of the calibration area. Sources only keep it and compare it by identity (the
// pipeline adopts a new calibration when the pointer changes), so the type stays incomplete here.
using CalibrationPtr = std::shared_ptr<calibration::Calibration>;
// Builds a calibration from a calibration dict; throws when the dict cannot be used.
using CalibrationBuilder = std::function<CalibrationPtr(const Json& calibration_dict)>;

// A fan-out callback: called with every frame on the source's pump thread, no lock held.
class FanoutCallback {
public:
    virtual ~FanoutCallback() = default;
    virtual void operator()(const RawFramePtr& frame) = 0;
};
using FanoutPtr = std::shared_ptr<FanoutCallback>;

struct PumpStats {
    std::int64_t grabbed = 0;
    std::int64_t dropped = 0;
};

// Decodes a payload to an 8-bit BGR image: "YUYV" as packed 4:2:2 of width x height (empty when
// the payload length is not width * height * 2 or the size is unknown), anything else as a colour
// JPEG. Returns an empty Mat when decoding gives nothing.
cv::Mat decode_payload_to_bgr(const std::string& fourcc, const RawFrame& raw, int width, int height);

class FrameSource {
public:
    virtual ~FrameSource() = default;

    virtual CameraInfo open();
    virtual void close();
    virtual RawFramePtr grab(double timeout_s = 1.0);  // null: no frame
    virtual PumpStats get_pump_stats() { return {1, 0}; }
    virtual cv::Mat decode_to_bgr(const RawFrame& raw);
    virtual std::string fourcc() const { return "MJPG"; }
    virtual void add_fanout(const FanoutPtr&) {}
    virtual void remove_fanout(const FanoutPtr&) {}
    virtual std::vector<FanoutPtr> fanout_callbacks() const { return {}; }  // registered, in order

    virtual bool is_live() const;
    virtual std::optional<std::string> mode_slug() const;
    virtual bool is_pausable() const { return false; }
    virtual bool is_paused() const { return false; }
    virtual void pause();
    virtual void resume();

    virtual bool is_seekable() const;
    virtual void seek_relative_us(double pts_us);
    virtual void step_one_forward();
    virtual void step_one_backward();
    virtual std::optional<std::int64_t> duration_us() const;

    virtual std::optional<std::int64_t> t0_monotonic_ns() const;
    virtual std::optional<std::int64_t> t0_utc_ns() const { return std::nullopt; }
    virtual std::optional<std::int64_t> pts_to_monotonic_ns(std::int64_t pts_us) const;
    virtual std::optional<std::int64_t> pts_to_utc_ns(std::int64_t pts_us) const;

    virtual CalibrationPtr base_calibration() const;
    virtual CalibrationPtr active_calibration() const;

    // The last CameraInfo that open() returned, when the source keeps one (the YUYV decode size).
    virtual std::optional<CameraInfo> last_info() const { return std::nullopt; }

    // Name used in "not pausable" and "not implemented" messages.
    virtual std::string type_name() const { return "FrameSource"; }
};

}  // namespace zavo::sources
