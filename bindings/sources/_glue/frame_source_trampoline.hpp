#pragma once
// Trampoline through which the core calls a Python subclass of FrameSource. A member that the
// Python class defines (method, property or plain attribute) is used; otherwise the C++ base.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/gil.hpp"
#include "common/glue.hpp"
#include "common/trampoline.hpp"
#include "sources/_glue/source_glue.hpp"
#include "zavo/sources/frame_source.hpp"

namespace zavo::pyglue::sources {

namespace py = pybind11;

// What a Python override of a source member returned, for the core; `who` is the class name for
// errors. GIL held.
zavo::sources::CameraInfo open_result(py::handle info, const std::string& who);
zavo::sources::PumpStats pump_stats_result(py::handle stats, const std::string& who);
cv::Mat decoded_image(py::handle out, const std::string& who);  // empty for None
// Calls a Python seek_relative_us with a whole target as an int.
void call_seek_override(py::handle fn, double pts_us);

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

// A kit source (Impl, bound as the class Bound) under a Python subclass: each member the pipeline
// calls runs the subclass's override when it has one, with the GIL taken for the call only, else the
// source's own code without the GIL. A call back through super() reaches the own code.
template <class Impl, class Bound>
class BuiltinSourceTrampoline : public Impl, public py::trampoline_self_life_support {
public:
    using Impl::Impl;

    zavo::sources::CameraInfo open() override {
        return overridden<zavo::sources::CameraInfo>(
            "open", [&](const py::function& fn) { return open_result(call_python(fn), own_type_name()); },
            [&] { return Impl::open(); });
    }
    void close() override { call_or_own("close", [&] { Impl::close(); }); }
    zavo::RawFramePtr grab(double timeout_s) override {
        return overridden<zavo::RawFramePtr>(
            "grab",
            [&](const py::function& fn) { return frame_from_py(call_python(fn, timeout_s), own_type_name() + ".grab() result"); },
            [&] { return Impl::grab(timeout_s); });
    }
    zavo::sources::PumpStats get_pump_stats() override {
        return overridden<zavo::sources::PumpStats>(
            "get_pump_stats", [&](const py::function& fn) { return pump_stats_result(call_python(fn), own_type_name()); },
            [&] { return Impl::get_pump_stats(); });
    }
    cv::Mat decode_to_bgr(const zavo::RawFrame& raw) override {
        return overridden<cv::Mat>(
            "decode_to_bgr",
            [&](const py::function& fn) {
                return decoded_image(call_python(fn, std::make_shared<zavo::RawFrame>(raw)), own_type_name());
            },
            [&] { return Impl::decode_to_bgr(raw); });
    }
    void pause() override { call_or_own("pause", [&] { Impl::pause(); }); }
    void resume() override { call_or_own("resume", [&] { Impl::resume(); }); }
    void seek_relative_us(double pts_us) override {
        overridden<bool>(
            "seek_relative_us", [&](const py::function& fn) { return call_seek_override(fn, pts_us), true; },
            [&] { return Impl::seek_relative_us(pts_us), true; });
    }
    void step_one_forward() override { call_or_own("step_one_forward", [&] { Impl::step_one_forward(); }); }
    void step_one_backward() override { call_or_own("step_one_backward", [&] { Impl::step_one_backward(); }); }

private:
    const Bound* own() const { return this; }
    std::string own_type_name() const {
        py::handle self = python_self<Bound>(own());
        return self ? pyglue::type_name(self) : std::string(Impl::type_name());
    }

    // use(override) with the GIL held when the Python class overrides `name`, else fallback()
    // without the GIL.
    template <class R, class Use, class Fallback>
    R overridden(const char* name, Use&& use, Fallback&& fallback) {
        if (interpreter_alive()) {
            std::optional<R> out = with_gil([&]() -> std::optional<R> {
                py::function fn = python_override<Bound>(own(), name);
                if (!fn) return std::nullopt;
                return use(fn);
            });
            if (out) return std::move(*out);
        }
        return fallback();
    }
    template <class Fallback>
    void call_or_own(const char* name, Fallback&& fallback) {
        overridden<bool>(name, [](const py::function& fn) { return call_python(fn), true; },
                         [&] { return fallback(), true; });
    }
};

}  // namespace zavo::pyglue::sources
