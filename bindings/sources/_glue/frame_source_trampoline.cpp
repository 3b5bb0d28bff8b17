/*
 * Routes the core's virtual calls on a frame source to the members a Python subclass defines, and
 * to the C++ base class where it defines none. Most overrides go through member_or, value_or_base
 * or call_or_base, which look the member up by name under the GIL and run the base version only
 * after that GIL scope has ended. The free functions at the top turn Python results into core
 * types, with errors that name the Python class. The fan-out wrappers are shared state: adding a
 * callback records its Python callable, and removal has to find that same object again.
 */
#include "sources/_glue/frame_source_trampoline.hpp"

#include <pybind11/stl.h>

#include <cmath>
#include <limits>

#include "common/gil.hpp"
#include "common/ndarray.hpp"
#include "common/trampoline.hpp"
#include "sources/_glue/source_glue.hpp"
#include "zavo/common/errors.hpp"

namespace zavo::pyglue::sources {

using zavo::sources::CalibrationPtr;
using zavo::sources::CameraInfo;
using zavo::sources::FanoutPtr;
using zavo::sources::PumpStats;
using zavo::RawFrame;
using zavo::RawFramePtr;
using Base = FrameSourceTrampoline::Base;

CameraInfo open_result(py::handle info, const std::string& who) {
    // The check comes before the cast so that a wrong result, None included, raises a TypeError
    // naming the class and its open() instead of a bare cast error.
    if (!py::isinstance<CameraInfo>(info))
        throw py::type_error(who + ".open() result must be a CameraInfo, not " + pyglue::type_name(info));
    return info.cast<CameraInfo>();
}

PumpStats pump_stats_result(py::handle stats, const std::string& who) {
    try {
        // Order matters: (120, 3) means 120 frames and 3 drops. An exception raised by the
        // override itself never reaches this handler, because the callers evaluate the call before
        // entering this function.
        auto pair = from_python<std::pair<std::int64_t, std::int64_t>>(stats);
        return PumpStats{pair.first, pair.second};
    } catch (const py::cast_error&) {
        throw py::type_error(who + ".get_pump_stats() must return a pair of ints (frames, drops), not " + repr_of(stats));
    }
}

cv::Mat decoded_image(py::handle out, const std::string& who) {
    if (out.is_none()) return {};
    // What cannot be viewed is refused here; an image the pipeline cannot use (its dtype, channels
    // or size) is judged by the pipeline.
    try {
        if (!py::isinstance<py::array>(out)) throw zavo::TypeError("not an array");
        // clone() gives the result its own pixels, so it depends neither on the lifetime of the
        // Python array nor on the override reusing its buffer for the next frame.
        return array_to_mat(py::reinterpret_borrow<py::array>(out)).clone();
    } catch (const zavo::Error&) {
        throw zavo::TypeError(who + ".decode_to_bgr() returned " + array_text(out) +
                              ", the pipeline needs a uint8 BGR image (H x W x 3)");
    }
}

// For example 1500.0 arrives as the int 1500, 1500.5 stays a float, and 1e19 becomes the largest
// int64. NaN and the infinities also stay floats. The range tests must precede the cast, since
// casting an out-of-range double to int64 is undefined. The upper test is >= because 2^63 is
// already one too large, the lower one is < because -2^63 still fits.
void call_seek_override(py::handle fn, double pts_us) {
    // A whole target goes as an int, saturated at the 64-bit range (the pipeline's targets are int64).
    if (std::isfinite(pts_us) && std::trunc(pts_us) == pts_us)
        call_python(fn, pts_us >= 0x1p63    ? std::numeric_limits<std::int64_t>::max()
                        : pts_us < -0x1p63 ? std::numeric_limits<std::int64_t>::min()
                                           : static_cast<std::int64_t>(pts_us));
    else
        call_python(fn, pts_us);
}

template <class R, class Use, class Fallback>
R FrameSourceTrampoline::member_or(const char* name, Use&& use, Fallback&& fallback) const {
    // The outer optional only says whether an override was found. When R is itself optional or a
    // pointer, an override that answers None still yields an engaged outer value, so its "nothing"
    // is final and the base is not asked.
    std::optional<R> out = with_gil([&]() -> std::optional<R> {
        py::object found = python_attribute_override<Base>(this, name);
        if (!found) return std::nullopt;
        return use(found);
    });
    // Runs after the lambda has left the GIL scope, so a base call that blocks does not hold up
    // Python threads. An exception from use() propagates and skips the fallback.
    return out ? std::move(*out) : fallback();
}

template <class T, class Fallback>
T FrameSourceTrampoline::value_or_base(const char* name, Fallback&& fallback) const {
    // The member found is converted as a value and not called, which is what separates this from
    // the method overrides.
    return member_or<T>(
        name, [&](py::handle v) { return property_value<T>(v, own_type_name(), name); }, std::forward<Fallback>(fallback));
}

template <class Fallback, class... Args>
void FrameSourceTrampoline::call_or_base(const char* name, Fallback&& fallback, Args... args) {
    // The flag carries the outcome out of the GIL scope so that the fallback can run outside it.
    // Whatever the override returns is dropped.
    const bool called = with_gil([&] {
        py::object fn = python_attribute_override<Base>(this, name);
        if (!fn) return false;
        call_python(fn, args...);
        return true;
    });
    if (!called) fallback();
}

std::string FrameSourceTrampoline::own_type_name() const {
    py::handle self = python_self<Base>(this);
    // Without a Python object behind this source there is no class to name, so messages use the
    // base name.
    return self ? pyglue::type_name(self) : std::string("FrameSource");
}

CameraInfo FrameSourceTrampoline::open() {
    return member_or<CameraInfo>(
        "open",
        [&](py::handle fn) { return open_result(call_python(fn), own_type_name()); },
        [&] { return Base::open(); });
}

void FrameSourceTrampoline::close() { call_or_base("close", [&] { Base::close(); }); }

RawFramePtr FrameSourceTrampoline::grab(double timeout_s) {
    // None from the override becomes a null frame and counts as the answer; Base::grab is not
    // tried afterwards.
    return member_or<RawFramePtr>(
        "grab", [&](py::handle fn) { return frame_from_py(call_python(fn, timeout_s), own_type_name() + ".grab() result"); },
        [&] { return Base::grab(timeout_s); });
}

PumpStats FrameSourceTrampoline::get_pump_stats() {
    return member_or<PumpStats>(
        "get_pump_stats",
        [&](py::handle fn) { return pump_stats_result(call_python(fn), own_type_name()); },
        [&] { return Base::get_pump_stats(); });
}

cv::Mat FrameSourceTrampoline::decode_to_bgr(const RawFrame& raw) {
    // Python gets a copy of the frame under its own shared_ptr, because the override may keep the
    // object longer than the caller's reference is valid.
    return member_or<cv::Mat>(
        "decode_to_bgr",
        [&](py::handle fn) { return decoded_image(call_python(fn, std::make_shared<RawFrame>(raw)), own_type_name()); },
        [&] { return Base::decode_to_bgr(raw); });
}

std::string FrameSourceTrampoline::fourcc() const {
    // Uses str_of directly because property_value has no error wording for a plain string; it
    // would report "an int or None".
    return member_or<std::string>("fourcc", [](py::handle v) { return str_of(v); },
                                  [&] { return Base::fourcc(); });
}

void FrameSourceTrampoline::add_fanout(const FanoutPtr& cb) {
    with_gil([&] {
        // The wrapper is made only when there is an override to receive it, so a subclass without
        // add_fanout leaves no entry in wrappers_.
        if (auto fn = python_attribute_override<Base>(this, "add_fanout")) call_python(fn, wrapper_for(cb));
    });
}

void FrameSourceTrampoline::remove_fanout(const FanoutPtr& cb) {
    with_gil([&] {
        auto fn = python_attribute_override<Base>(this, "remove_fanout");
        // Taken out before the test below, so the stored entry goes away even when the subclass
        // has no remove_fanout. A callback that was never wrapped gives an empty object and no
        // call.
        py::object wrapper = take_wrapper(cb);
        if (fn && wrapper) call_python(fn, wrapper);
    });
}

bool FrameSourceTrampoline::is_live() const { return value_or_base<bool>("is_live", [&] { return Base::is_live(); }); }
std::optional<std::string> FrameSourceTrampoline::mode_slug() const {
    return value_or_base<std::optional<std::string>>("mode_slug", [&] { return Base::mode_slug(); });
}
bool FrameSourceTrampoline::is_pausable() const {
    return value_or_base<bool>("is_pausable", [&] { return Base::is_pausable(); });
}
bool FrameSourceTrampoline::is_paused() const { return value_or_base<bool>("is_paused", [&] { return Base::is_paused(); }); }
void FrameSourceTrampoline::pause() { call_or_base("pause", [&] { Base::pause(); }); }
void FrameSourceTrampoline::resume() { call_or_base("resume", [&] { Base::resume(); }); }
bool FrameSourceTrampoline::is_seekable() const {
    return value_or_base<bool>("is_seekable", [&] { return Base::is_seekable(); });
}

void FrameSourceTrampoline::seek_relative_us(double pts_us) {
    const bool called = with_gil([&] {
        py::object fn = python_attribute_override<Base>(this, "seek_relative_us");
        if (!fn) return false;
        // This is why call_or_base is not used here: it would pass the double unchanged and Python
        // would see a float even for a whole target.
        call_seek_override(fn, pts_us);
        return true;
    });
    if (!called) Base::seek_relative_us(pts_us);
}

void FrameSourceTrampoline::step_one_forward() { call_or_base("step_one_forward", [&] { Base::step_one_forward(); }); }
void FrameSourceTrampoline::step_one_backward() { call_or_base("step_one_backward", [&] { Base::step_one_backward(); }); }

std::optional<std::int64_t> FrameSourceTrampoline::duration_us() const {
    return value_or_base<std::optional<std::int64_t>>("duration_us", [&] { return Base::duration_us(); });
}
std::optional<std::int64_t> FrameSourceTrampoline::t0_monotonic_ns() const {
    return value_or_base<std::optional<std::int64_t>>("t0_monotonic_ns", [&] { return Base::t0_monotonic_ns(); });
}
std::optional<std::int64_t> FrameSourceTrampoline::t0_utc_ns() const {
    return value_or_base<std::optional<std::int64_t>>("t0_utc_ns", [&] { return Base::t0_utc_ns(); });
}

std::optional<std::int64_t> FrameSourceTrampoline::pts_to_monotonic_ns(std::int64_t pts_us) const {
    // Unlike the t0 values, this is a method, so the member is called with the pts and its result
    // converted.
    return member_or<std::optional<std::int64_t>>(
        "pts_to_monotonic_ns", [&](py::handle fn) { return from_python<std::optional<std::int64_t>>(call_python(fn, pts_us)); },
        [&] { return Base::pts_to_monotonic_ns(pts_us); });
}
std::optional<std::int64_t> FrameSourceTrampoline::pts_to_utc_ns(std::int64_t pts_us) const {
    return member_or<std::optional<std::int64_t>>(
        "pts_to_utc_ns", [&](py::handle fn) { return from_python<std::optional<std::int64_t>>(call_python(fn, pts_us)); },
        [&] { return Base::pts_to_utc_ns(pts_us); });
}

CalibrationPtr FrameSourceTrampoline::base_calibration() const {
    return member_or<CalibrationPtr>(
        "base_calibration",
        [&](py::handle v) { return calibration_from_py(py::reinterpret_borrow<py::object>(v), own_type_name() + ".base_calibration"); },
        [&] { return Base::base_calibration(); });
}
CalibrationPtr FrameSourceTrampoline::active_calibration() const {
    return member_or<CalibrationPtr>(
        "active_calibration",
        [&](py::handle v) { return calibration_from_py(py::reinterpret_borrow<py::object>(v), own_type_name() + ".active_calibration"); },
        [&] { return Base::active_calibration(); });
}

std::optional<CameraInfo> FrameSourceTrampoline::last_info() const {
    // Reads the instance's _info attribute rather than looking for an override, and does not
    // consult the base. No Python object, or None in _info, gives an empty result; an object of
    // another type makes the cast throw.
    return with_gil([&]() -> std::optional<CameraInfo> {
        py::handle self = python_self<Base>(this);
        py::object info = self ? attr_of(self, "_info", py::none()) : py::none();
        if (info.is_none()) return std::nullopt;
        return info.cast<CameraInfo>();
    });
}

std::string FrameSourceTrampoline::type_name() const {
    // own_type_name expects the GIL to be held, and the core may call this without it.
    return with_gil([&] { return own_type_name(); });
}

py::object FrameSourceTrampoline::wrapper_for(const FanoutPtr& cb) {
    // The lambda holds cb by value, so the callback lives as long as Python keeps the wrapper.
    // Python calls it with the GIL held, which is released while the C++ callback runs.
    py::object wrapper =
        py::cpp_function([cb](const std::shared_ptr<RawFrame>& frame) { without_gil([&] { (*cb)(frame); }); });
    std::lock_guard<std::mutex> lock(wrappers_mutex_);
    wrappers_.emplace_back(cb, OwnedRef(wrapper));
    return wrapper;
}

py::object FrameSourceTrampoline::take_wrapper(const FanoutPtr& cb) {
    // Declared outside the locked block so that erasing the entry does not drop the last
    // reference, which could run Python code under the mutex.
    OwnedRef found;
    {
        std::lock_guard<std::mutex> lock(wrappers_mutex_);
        for (auto it = wrappers_.begin(); it != wrappers_.end(); ++it) {
            // Matches by pointer identity and stops at the first hit: a callback added twice has
            // two entries, and each removal takes the older one left.
            if (it->first == cb) {
                found = it->second;
                wrappers_.erase(it);
                break;
            }
        }
    }
    return found ? found.get() : py::object();
}

}  // namespace zavo::pyglue::sources
