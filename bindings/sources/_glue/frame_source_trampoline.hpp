#pragma once
// Trampoline through which the core calls a Python subclass of FrameSource. A member that the
// Python class defines (method, property or plain attribute) is used; otherwise the C++ base.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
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

// The value of the property `name` of a Python source (bool, str or int, or None where T is
// optional); TypeError naming the member when it is none of those. GIL held.
template <class T>
T property_value(py::handle value, const std::string& who, const char* name) {
    try {
        return from_python<T>(value);
    } catch (const py::cast_error&) {
        const char* expected = std::is_same_v<T, bool>                         ? "a bool"
                               : std::is_same_v<T, std::optional<std::string>> ? "a str or None"
                                                                               : "an int or None";
        throw py::type_error(who + "." + name + " must be " + expected + ", not '" + pyglue::type_name(value) + "'");
    }
}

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
    std::optional<std::int64_t> pts_to_monotonic_ns(std::int64_t pts_us) const override {
        return overridden<std::optional<std::int64_t>>(
            "pts_to_monotonic_ns",
            [&](const py::function& fn) { return from_python<std::optional<std::int64_t>>(call_python(fn, pts_us)); },
            [&] { return Impl::pts_to_monotonic_ns(pts_us); });
    }
    std::optional<std::int64_t> pts_to_utc_ns(std::int64_t pts_us) const override {
        return overridden<std::optional<std::int64_t>>(
            "pts_to_utc_ns",
            [&](const py::function& fn) { return from_python<std::optional<std::int64_t>>(call_python(fn, pts_us)); },
            [&] { return Impl::pts_to_utc_ns(pts_us); });
    }

    // Properties: a property or attribute the subclass defines in place of the kit's.
    std::string fourcc() const override {
        return attribute_override_or<std::string>(own(), "fourcc", [](py::handle v) { return str_of(v); },
                                                  [&] { return Impl::fourcc(); });
    }
    bool is_live() const override { return value_or_own<bool>("is_live", [&] { return Impl::is_live(); }); }
    std::optional<std::string> mode_slug() const override {
        return value_or_own<std::optional<std::string>>("mode_slug", [&] { return Impl::mode_slug(); });
    }
    bool is_pausable() const override { return value_or_own<bool>("is_pausable", [&] { return Impl::is_pausable(); }); }
    bool is_paused() const override { return value_or_own<bool>("is_paused", [&] { return Impl::is_paused(); }); }
    bool is_seekable() const override { return value_or_own<bool>("is_seekable", [&] { return Impl::is_seekable(); }); }
    std::optional<std::int64_t> duration_us() const override {
        return value_or_own<std::optional<std::int64_t>>("duration_us", [&] { return Impl::duration_us(); });
    }
    std::optional<std::int64_t> t0_monotonic_ns() const override {
        return value_or_own<std::optional<std::int64_t>>("t0_monotonic_ns", [&] { return Impl::t0_monotonic_ns(); });
    }
    std::optional<std::int64_t> t0_utc_ns() const override {
        return value_or_own<std::optional<std::int64_t>>("t0_utc_ns", [&] { return Impl::t0_utc_ns(); });
    }
    zavo::sources::CalibrationPtr base_calibration() const override {
        return calibration_or_own("base_calibration", [&] { return Impl::base_calibration(); });
    }
    zavo::sources::CalibrationPtr active_calibration() const override {
        return calibration_or_own("active_calibration", [&] { return Impl::active_calibration(); });
    }

private:
    const Bound* own() const { return this; }
    std::string own_type_name() const {
        py::handle self = python_self<Bound>(own());
        return self ? pyglue::type_name(self) : std::string(Impl::type_name());
    }

    // use(override) with the GIL held when the Python class overrides `name`, else fallback()
    // without the GIL.
    template <class R, class Use, class Fallback>
    R overridden(const char* name, Use&& use, Fallback&& fallback) const {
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
    zavo::sources::CalibrationPtr calibration_or_own(const char* name, Fallback&& fallback) const {
        return attribute_override_or<zavo::sources::CalibrationPtr>(
            own(), name,
            [&](py::handle v) {
                return calibration_from_py(py::reinterpret_borrow<py::object>(v), own_type_name() + "." + name);
            },
            std::forward<Fallback>(fallback));
    }
    template <class T, class Fallback>
    T value_or_own(const char* name, Fallback&& fallback) const {
        return attribute_override_or<T>(
            own(), name, [&](py::handle v) { return property_value<T>(v, own_type_name(), name); },
            std::forward<Fallback>(fallback));
    }
    template <class Fallback>
    void call_or_own(const char* name, Fallback&& fallback) {
        overridden<bool>(name, [](const py::function& fn) { return call_python(fn), true; },
                         [&] { return fallback(), true; });
    }
};

}  // namespace zavo::pyglue::sources
