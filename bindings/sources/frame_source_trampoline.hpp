/*
 * Routes the core's virtual FrameSource calls to a Python subclass and runs the C++ implementation
 * when the subclass has no such member. Overrides with a C++ fallback go through member_or,
 * directly or by way of value_or_base, or through call_or_base. These find the name with member()
 * under the GIL and run the fallback after that GIL scope has ended. Methods are called through
 * call_python, while property-like members arrive as values that the lookup has already read.
 * Fan-out registration keeps state: add_fanout stores a Python wrapper per callback and
 * remove_fanout needs that same wrapper again, so the pairs sit in a list under a mutex.
 */
#pragma once
// Trampoline through which the core calls a Python subclass of FrameSource. A member that the
// Python class defines (method, property or plain attribute) is used; otherwise the C++ base.
#include <pybind11/pybind11.h>

#include <cmath>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/ndarray.hpp"
#include "common/trampoline.hpp"
#include "sources/source_glue.hpp"

namespace zavo::pyglue::sources {

// The Python type object of FrameSource, set when zavo_camera_sdk.sources.base loads.
inline py::handle& frame_source_type() {
    // A py::handle owns no reference, so no Python object is touched when this static is destroyed
    // at process exit. member() uses it without a null test, so it has to be set before the first
    // lookup.
    static py::handle type;
    return type;
}

// The second base is pybind11's support for classes held by smart_holder: it keeps the Python half
// alive while C++ owns the source through a smart pointer, so the overrides can still be found.
class FrameSourceTrampoline : public FrameSource, public py::trampoline_self_life_support {
public:
    using FrameSource::FrameSource;

    CameraInfo open() override {
        return member_or<CameraInfo>("open",
                                     [&](py::handle fn) {
                                         py::object info = call_python(fn);
                                         // Tested before the cast so that the TypeError names the
                                         // user's own class, for example "MySource.open() result
                                         // must be a CameraInfo, not NoneType".
                                         if (!py::isinstance<CameraInfo>(info))
                                             throw py::type_error(own_type_name() +
                                                                  ".open() result must be a CameraInfo, not " +
                                                                  py::type::handle_of(info).attr("__name__").cast<std::string>());
                                         return info.cast<CameraInfo>();
                                     },
                                     [&] { return FrameSource::open(); });
    }
    void close() override { call_or_base("close", [&] { FrameSource::close(); }); }
    RawFramePtr grab(double timeout_s) override {
        return member_or<RawFramePtr>("grab",
                                      [&](py::handle fn) {
                                          return frame_from_py(call_python(fn, timeout_s), own_type_name() + ".grab() result");
                                      },
                                      [&] { return FrameSource::grab(timeout_s); });
    }
    PumpStats get_pump_stats() override {
        return member_or<PumpStats>(
            "get_pump_stats",
            [](py::handle fn) {
                // The pair caster takes a sequence of exactly two integers, a list as well as a
                // tuple; another length or element type raises a cast error.
                auto pair = call_python(fn).cast<std::pair<std::int64_t, std::int64_t>>();
                return PumpStats{pair.first, pair.second};
            },
            [&] { return FrameSource::get_pump_stats(); });
    }
    cv::Mat decode_to_bgr(const RawFrame& raw) override {
        return member_or<cv::Mat>(
            "decode_to_bgr",
            [&](py::handle fn) -> cv::Mat {
                // raw belongs to the caller only for this call, but Python may keep the object it
                // is given, so it gets a shared copy of the RawFrame.
                py::object out = call_python(fn, std::make_shared<RawFrame>(raw));
                if (out.is_none()) return {};
                // The clone owns its pixels. The array is a temporary here, and a Mat that still
                // referred to its buffer could outlive it.
                return array_to_mat(out.cast<py::array>()).clone();
            },
            [&] { return FrameSource::decode_to_bgr(raw); });
    }
    std::string fourcc() const override {
        // str() is applied to whatever the attribute holds, so a value of another type becomes
        // text instead of raising a cast error.
        return member_or<std::string>("fourcc", [](py::handle v) { return py::str(v).cast<std::string>(); },
                                      [&] { return FrameSource::fourcc(); });
    }
    void add_fanout(const FanoutPtr& cb) override {
        with_gil([&] {
            // There is no fallback: when the subclass has no add_fanout of its own, no wrapper is
            // made and cb is not registered.
            if (auto fn = member("add_fanout")) call_python(fn, wrapper_for(cb));
        });
    }
    void remove_fanout(const FanoutPtr& cb) override {
        with_gil([&] {
            auto fn = member("remove_fanout");
            // Taken out even when the subclass has no remove_fanout, so the stored entry does not
            // keep cb alive. An unknown cb gives a null object and Python is not called.
            py::object wrapper = take_wrapper(cb);
            if (fn && wrapper) call_python(fn, wrapper);
        });
    }

    // The subclass must provide a value here (property or attribute), not a method: the result of
    // the lookup is cast as it is and never called.
    bool is_live() const override { return value_or_base<bool>("is_live", [&] { return FrameSource::is_live(); }); }
    std::optional<std::string> mode_slug() const override {
        return value_or_base<std::optional<std::string>>("mode_slug", [&] { return FrameSource::mode_slug(); });
    }
    bool is_pausable() const override {
        return value_or_base<bool>("is_pausable", [&] { return FrameSource::is_pausable(); });
    }
    bool is_paused() const override { return value_or_base<bool>("is_paused", [&] { return FrameSource::is_paused(); }); }
    void pause() override { call_or_base("pause", [&] { FrameSource::pause(); }); }
    void resume() override { call_or_base("resume", [&] { FrameSource::resume(); }); }
    bool is_seekable() const override {
        return value_or_base<bool>("is_seekable", [&] { return FrameSource::is_seekable(); });
    }
    // A whole target (the pipeline's seeks, a loop's rewind to 0) reaches Python as an int.
    void seek_relative_us(double pts_us) override {
        auto base = [&] { FrameSource::seek_relative_us(pts_us); };
        // These tests make the integer cast valid: NaN and infinities fail the first, 0.5 the
        // second, and magnitudes from 2^63 up the third. So 1500000.0 arrives as the int 1500000,
        // while 0.5 and infinity arrive as floats.
        if (std::isfinite(pts_us) && std::trunc(pts_us) == pts_us && std::fabs(pts_us) < 0x1p63)
            call_or_base("seek_relative_us", base, static_cast<std::int64_t>(pts_us));
        else
            call_or_base("seek_relative_us", base, pts_us);
    }
    void step_one_forward() override { call_or_base("step_one_forward", [&] { FrameSource::step_one_forward(); }); }
    void step_one_backward() override { call_or_base("step_one_backward", [&] { FrameSource::step_one_backward(); }); }
    std::optional<std::int64_t> duration_us() const override {
        return value_or_base<std::optional<std::int64_t>>("duration_us", [&] { return FrameSource::duration_us(); });
    }
    std::optional<std::int64_t> t0_monotonic_ns() const override {
        return value_or_base<std::optional<std::int64_t>>("t0_monotonic_ns", [&] { return FrameSource::t0_monotonic_ns(); });
    }
    std::optional<std::int64_t> t0_utc_ns() const override {
        return value_or_base<std::optional<std::int64_t>>("t0_utc_ns", [&] { return FrameSource::t0_utc_ns(); });
    }
    std::optional<std::int64_t> pts_to_monotonic_ns(std::int64_t pts_us) const override {
        return member_or<std::optional<std::int64_t>>(
            "pts_to_monotonic_ns",
            [&](py::handle fn) { return call_python(fn, pts_us).cast<std::optional<std::int64_t>>(); },
            [&] { return FrameSource::pts_to_monotonic_ns(pts_us); });
    }
    std::optional<std::int64_t> pts_to_utc_ns(std::int64_t pts_us) const override {
        return member_or<std::optional<std::int64_t>>(
            "pts_to_utc_ns", [&](py::handle fn) { return call_python(fn, pts_us).cast<std::optional<std::int64_t>>(); },
            [&] { return FrameSource::pts_to_utc_ns(pts_us); });
    }
    CalibrationPtr base_calibration() const override {
        return member_or<CalibrationPtr>(
            "base_calibration", [](py::handle v) { return calibration_from_py(py::reinterpret_borrow<py::object>(v)); },
            [&] { return FrameSource::base_calibration(); });
    }
    CalibrationPtr active_calibration() const override {
        return member_or<CalibrationPtr>(
            "active_calibration", [](py::handle v) { return calibration_from_py(py::reinterpret_borrow<py::object>(v)); },
            [&] { return FrameSource::active_calibration(); });
    }
    std::optional<CameraInfo> last_info() const override {
        return with_gil([&]() -> std::optional<CameraInfo> {
            // Reads the instance's _info directly instead of going through member(), so there is
            // no C++ fallback: a missing attribute and None both mean no info yet.
            py::handle self = python_self<FrameSource>(this);
            py::object info = self ? py::getattr(self, "_info", py::none()) : py::none();
            if (info.is_none()) return std::nullopt;
            return info.cast<CameraInfo>();
        });
    }
    std::string type_name() const override {
        // Takes the GIL itself, unlike own_type_name(), which relies on its caller holding it.
        return with_gil([&]() -> std::string {
            py::handle self = python_self<FrameSource>(this);
            if (!self) return "FrameSource";
            return py::type::handle_of(self).attr("__name__").cast<std::string>();
        });
    }

private:
    // The Python class name of this source. GIL held.
    std::string own_type_name() const {
        py::handle self = python_self<FrameSource>(this);
        return self ? py::type::handle_of(self).attr("__name__").cast<std::string>() : std::string("FrameSource");
    }

    // The member as the Python subclass defines it (bound method or attribute value); null when
    // only the C++ base provides it. GIL held.
    py::object member(const char* name) const {
        py::handle self = python_self<FrameSource>(this);
        if (!self) return {};
        // An attribute assigned in __init__ exists only in the instance dictionary, not on the
        // type. A class with __slots__ may have no dictionary, hence the None default.
        py::object inst_dict = py::getattr(self, "__dict__", py::none());
        const bool in_instance = !inst_dict.is_none() && inst_dict.contains(name);
        // Looked up on the type so that a property comes back as the property object and its
        // getter does not run merely for the comparison.
        py::object defined = py::getattr(py::type::handle_of(self), name, py::none());
        py::object base = py::getattr(frame_source_type(), name, py::none());
        // An inherited member is the identical object on both types and counts as not overridden.
        // A class attribute set to None also falls back to C++, whereas an instance attribute is
        // used even when it is None.
        if (!in_instance && (defined.is_none() || defined.is(base))) return {};
        return self.attr(name);
    }

    // use(member) with the GIL held when the Python subclass defines the member; else fallback()
    // without the GIL.
    template <class R, class Use, class Fallback>
    R member_or(const char* name, Use&& use, Fallback&& fallback) const {
        // The outer optional says only whether an override was found. When R is itself optional,
        // an override returning None gives a filled outer value holding nullopt, so the fallback
        // is not run.
        std::optional<R> out = with_gil([&]() -> std::optional<R> {
            py::object found = member(name);
            if (!found) return std::nullopt;
            return use(found);
        });
        return out ? std::move(*out) : fallback();
    }
    template <class T, class Base>
    T value_or_base(const char* name, Base&& base) const {
        return member_or<T>(name, [](py::handle v) { return v.cast<T>(); }, std::forward<Base>(base));
    }
    template <class Base, class... Args>
    void call_or_base(const char* name, Base&& base, Args... args) {
        // Records that an override exists, whatever it returns. An override replaces the base call
        // completely; base() runs only when none was found.
        const bool called = with_gil([&] {
            py::object fn = member(name);
            if (!fn) return false;
            call_python(fn, args...);
            return true;
        });
        if (!called) base();
    }

    // Python callables standing for C++ fan-out callbacks, kept so that removal hands the
    // subclass the very object it was given.
    py::object wrapper_for(const FanoutPtr& cb) {
        // The lambda holds its own copy of cb, so the callback stays valid for as long as Python
        // keeps the callable. The GIL is released around the call so that C++ work in it does not
        // hold up other Python threads.
        py::object wrapper = py::cpp_function(
            [cb](const std::shared_ptr<RawFrame>& frame) { without_gil([&] { (*cb)(frame); }); });
        // Locked only after the Python object exists: creating it can start a garbage collection,
        // and arbitrary Python code should not run under this mutex.
        std::lock_guard<std::mutex> lock(wrappers_mutex_);
        wrappers_.emplace_back(cb, OwnedRef(wrapper));
        return wrapper;
    }
    py::object take_wrapper(const FanoutPtr& cb) {
        OwnedRef found;
        {
            std::lock_guard<std::mutex> lock(wrappers_mutex_);
            for (auto it = wrappers_.begin(); it != wrappers_.end(); ++it) {
                // Matches by pointer identity and stops at the first hit, so a callback added
                // twice has two entries and each removal takes the older one.
                if (it->first == cb) {
                    // Copied out before the erase, so the callable outlives its entry and is not
                    // destroyed while the mutex is held.
                    found = it->second;
                    wrappers_.erase(it);
                    break;
                }
            }
        }
        return found ? found.get() : py::object();
    }

    std::mutex wrappers_mutex_;
    // Pairs in order of registration, guarded by wrappers_mutex_.
    std::vector<std::pair<FanoutPtr, OwnedRef>> wrappers_;
};

}  // namespace zavo::pyglue::sources
