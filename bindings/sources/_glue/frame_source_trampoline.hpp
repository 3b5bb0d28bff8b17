#pragma once
// Trampoline through which the core calls a Python subclass of FrameSource. A member that the
// Python class defines (method, property or plain attribute) is used; otherwise the C++ base.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/glue.hpp"
#include "zavo/sources/frame_source.hpp"

namespace zavo::pyglue::sources {

namespace py = pybind11;

class FrameSourceTrampoline : public zavo::sources::FrameSource, public py::trampoline_self_life_support {
public:
    using Base = zavo::sources::FrameSource;
    using Base::Base;

    zavo::sources::CameraInfo open() override;
    void close() override;
    zavo::RawFramePtr grab(double timeout_s) override;
    zavo::sources::PumpStats get_pump_stats() override;
    cv::Mat decode_to_bgr(const zavo::RawFrame& raw) override;
    std::string fourcc() const override;
    void add_fanout(const zavo::sources::FanoutPtr& cb) override;
    void remove_fanout(const zavo::sources::FanoutPtr& cb) override;

    bool is_live() const override;
    std::optional<std::string> mode_slug() const override;
    bool is_pausable() const override;
    bool is_paused() const override;
    void pause() override;
    void resume() override;
    bool is_seekable() const override;
    // A whole target (the pipeline's seeks, a loop's rewind to 0) reaches Python as an int.
    void seek_relative_us(double pts_us) override;
    void step_one_forward() override;
    void step_one_backward() override;
    std::optional<std::int64_t> duration_us() const override;
    std::optional<std::int64_t> t0_monotonic_ns() const override;
    std::optional<std::int64_t> t0_utc_ns() const override;
    std::optional<std::int64_t> pts_to_monotonic_ns(std::int64_t pts_us) const override;
    std::optional<std::int64_t> pts_to_utc_ns(std::int64_t pts_us) const override;
    zavo::sources::CalibrationPtr base_calibration() const override;
    zavo::sources::CalibrationPtr active_calibration() const override;
    std::optional<zavo::sources::CameraInfo> last_info() const override;
    std::string type_name() const override;

private:
    // The Python class name of this source. GIL held.
    std::string own_type_name() const;
    // use(member) with the GIL held when the Python subclass defines the member; else fallback()
    // without the GIL.
    template <class R, class Use, class Fallback>
    R member_or(const char* name, Use&& use, Fallback&& fallback) const;
    template <class T, class Fallback>
    T value_or_base(const char* name, Fallback&& fallback) const;
    template <class Fallback, class... Args>
    void call_or_base(const char* name, Fallback&& fallback, Args... args);

    // Python callables standing for C++ fan-out callbacks, kept so that removal hands the
    // subclass the very object it was given.
    py::object wrapper_for(const zavo::sources::FanoutPtr& cb);
    py::object take_wrapper(const zavo::sources::FanoutPtr& cb);

    std::mutex wrappers_mutex_;
    std::vector<std::pair<zavo::sources::FanoutPtr, OwnedRef>> wrappers_;
};

}  // namespace zavo::pyglue::sources
