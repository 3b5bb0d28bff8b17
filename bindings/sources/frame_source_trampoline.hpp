#pragma once
// Trampoline through which the core calls a Python subclass of FrameSource. A member that the
// Python class defines (method, property or plain attribute) is used; otherwise the C++ base.
#include <pybind11/pybind11.h>

#include <mutex>
#include <utility>
#include <vector>

#include "common/ndarray.hpp"
#include "sources/source_glue.hpp"

namespace zavo::pyglue::sources {

// The Python type object of FrameSource, set when zavo_camera_sdk.sources.base loads.
inline py::handle& frame_source_type() {
    static py::handle type;
    return type;
}

class PyFrameSource : public FrameSource, public py::trampoline_self_life_support {
public:
    using FrameSource::FrameSource;

    CameraInfo open() override {
        py::gil_scoped_acquire gil;
        if (auto fn = member("open")) return fn().cast<CameraInfo>();
        return FrameSource::open();
    }
    void close() override {
        py::gil_scoped_acquire gil;
        if (auto fn = member("close")) { fn(); return; }
        FrameSource::close();
    }
    RawFramePtr grab(double timeout_s) override {
        py::gil_scoped_acquire gil;
        if (auto fn = member("grab")) return frame_from_py(fn(timeout_s));
        return FrameSource::grab(timeout_s);
    }
    PumpStats get_pump_stats() override {
        py::gil_scoped_acquire gil;
        if (auto fn = member("get_pump_stats")) {
            auto pair = fn().cast<std::pair<std::int64_t, std::int64_t>>();
            return {pair.first, pair.second};
        }
        return FrameSource::get_pump_stats();
    }
    cv::Mat decode_to_bgr(const RawFrame& raw) override {
        {
            py::gil_scoped_acquire gil;
            if (auto fn = member("decode_to_bgr")) {
                py::object out = fn(py::cast(std::make_shared<RawFrame>(raw)));
                if (out.is_none()) return {};
                return array_to_mat(out.cast<py::array>()).clone();
            }
        }
        return FrameSource::decode_to_bgr(raw);
    }
    std::string fourcc() const override {
        py::gil_scoped_acquire gil;
        if (auto v = member("fourcc")) return py::str(v).cast<std::string>();
        return FrameSource::fourcc();
    }
    void add_fanout(const FanoutPtr& cb) override {
        py::gil_scoped_acquire gil;
        auto fn = member("add_fanout");
        if (!fn) return;
        fn(wrapper_for(cb));
    }
    void remove_fanout(const FanoutPtr& cb) override {
        py::gil_scoped_acquire gil;
        auto fn = member("remove_fanout");
        py::object wrapper = take_wrapper(cb);
        if (fn && wrapper) fn(wrapper);
    }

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
    void seek_relative_us(double pts_us) override {
        py::gil_scoped_acquire gil;
        if (auto fn = member("seek_relative_us")) { fn(pts_us); return; }
        FrameSource::seek_relative_us(pts_us);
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
        py::gil_scoped_acquire gil;
        if (auto fn = member("pts_to_monotonic_ns")) return fn(pts_us).cast<std::optional<std::int64_t>>();
        return FrameSource::pts_to_monotonic_ns(pts_us);
    }
    std::optional<std::int64_t> pts_to_utc_ns(std::int64_t pts_us) const override {
        py::gil_scoped_acquire gil;
        if (auto fn = member("pts_to_utc_ns")) return fn(pts_us).cast<std::optional<std::int64_t>>();
        return FrameSource::pts_to_utc_ns(pts_us);
    }
    CalibrationPtr base_calibration() const override {
        py::gil_scoped_acquire gil;
        if (auto v = member("base_calibration")) return calibration_from_py(v);
        return FrameSource::base_calibration();
    }
    CalibrationPtr active_calibration() const override {
        py::gil_scoped_acquire gil;
        if (auto v = member("active_calibration")) return calibration_from_py(v);
        return FrameSource::active_calibration();
    }
    std::optional<CameraInfo> last_info() const override {
        py::gil_scoped_acquire gil;
        py::object self = self_object();
        py::object info = self ? py::getattr(self, "_info", py::none()) : py::none();
        if (info.is_none()) return std::nullopt;
        return info.cast<CameraInfo>();
    }
    std::string type_name() const override {
        py::gil_scoped_acquire gil;
        py::object self = self_object();
        if (!self) return "FrameSource";
        return py::type::handle_of(self).attr("__name__").cast<std::string>();
    }

private:
    py::object self_object() const {
        py::handle h = py::detail::get_object_handle(static_cast<const FrameSource*>(this),
                                                     py::detail::get_type_info(typeid(FrameSource)));
        if (!h) return {};
        return py::reinterpret_borrow<py::object>(h);
    }

    // The member as the Python subclass defines it (bound method or attribute value); null when
    // only the C++ base provides it. GIL held.
    py::object member(const char* name) const {
        py::object self = self_object();
        if (!self) return {};
        py::object inst_dict = py::getattr(self, "__dict__", py::none());
        const bool in_instance = !inst_dict.is_none() && inst_dict.contains(name);
        py::object defined = py::getattr(py::type::handle_of(self), name, py::none());
        py::object base = py::getattr(frame_source_type(), name, py::none());
        if (!in_instance && (defined.is_none() || defined.is(base))) return {};
        return self.attr(name);
    }

    template <class T, class Base>
    T value_or_base(const char* name, Base&& base) const {
        {
            py::gil_scoped_acquire gil;
            if (auto v = member(name)) return v.cast<T>();
        }
        return base();
    }
    template <class Base>
    void call_or_base(const char* name, Base&& base) {
        {
            py::gil_scoped_acquire gil;
            if (auto fn = member(name)) { fn(); return; }
        }
        base();
    }

    // Python callables standing for C++ fan-out callbacks, kept so that removal hands the
    // subclass the very object it was given.
    py::object wrapper_for(const FanoutPtr& cb) {
        py::object wrapper = py::cpp_function([cb](const std::shared_ptr<RawFrame>& frame) {
            py::gil_scoped_release release;
            (*cb)(frame);
        });
        std::lock_guard<std::mutex> lock(wrappers_mutex_);
        wrappers_.emplace_back(cb, PyRef(wrapper));
        return wrapper;
    }
    py::object take_wrapper(const FanoutPtr& cb) {
        PyRef found;
        {
            std::lock_guard<std::mutex> lock(wrappers_mutex_);
            for (auto it = wrappers_.begin(); it != wrappers_.end(); ++it) {
                if (it->first == cb) {
                    found = it->second;
                    wrappers_.erase(it);
                    break;
                }
            }
        }
        return found ? found.get() : py::object();
    }

    std::mutex wrappers_mutex_;
    std::vector<std::pair<FanoutPtr, PyRef>> wrappers_;
};

}  // namespace zavo::pyglue::sources
