#pragma once
// Glue shared by the frame-source modules: Python fan-out callbacks, the lazy calibration
// builder, and conversions of frames, infos and histories.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "common/gil.hpp"
#include "common/glue.hpp"
#include "common/json_convert.hpp"
#include "zavo/calibration/calibration.hpp"
#include "zavo/common/errors.hpp"
#include "zavo/sources/frame_source.hpp"
#include "zavo/sources/recording_reader.hpp"

namespace zavo::pyglue::sources {

namespace py = pybind11;
using namespace zavo::sources;

// A Python callable registered with add_fanout; called on the pump thread with the GIL taken.
class PythonFanoutCallback final : public FanoutCallback {
public:
    explicit PythonFanoutCallback(py::object callable) : callable_(std::move(callable)) {}
    void operator()(const RawFramePtr& frame) override {
        if (!interpreter_alive()) return;
        with_gil([&] { call_python(callable_.get(), std::const_pointer_cast<RawFrame>(frame)); });
    }
    const py::object& callable() const { return callable_.get(); }

private:
    OwnedRef callable_;
};

// The registration of `cb` among `callbacks` (Python equality, so a freshly bound method of the
// same object and function matches); null when none. Call with the GIL held and no lock.
inline FanoutPtr find_fanout(const std::vector<FanoutPtr>& callbacks, const py::handle& cb) {
    for (const auto& registered : callbacks) {
        const auto* py_cb = dynamic_cast<const PythonFanoutCallback*>(registered.get());
        if (py_cb && py_cb->callable().equal(cb)) return registered;
    }
    return nullptr;
}

inline py::object frame_to_py(const RawFramePtr& frame) {
    if (!frame) return py::none();
    return py::cast(std::const_pointer_cast<RawFrame>(frame));
}

// The frame a Python object holds (None: no frame). Anything else is a TypeError that says what
// `what` (such as "MySource.grab()") must give.
inline RawFramePtr frame_from_py(const py::handle& obj, const std::string& what = "the frame") {
    if (obj.is_none()) return nullptr;
    try {
        return obj.cast<std::shared_ptr<RawFrame>>();
    } catch (const py::cast_error&) {
        throw py::type_error(what + " must be a RawFrame or None, not " +
                             py::type::handle_of(obj).attr("__name__").cast<std::string>());
    }
}

inline py::object info_to_py(const std::optional<CameraInfo>& info) {
    if (!info) return py::none();
    py::module_::import("zavo_camera_sdk.sources.types");
    return py::cast(std::make_shared<CameraInfo>(*info));
}

// A calibration from the Python object: the pointer keeps the Python object alive, so the same
// Python object comes back for as long as C++ holds it.
inline CalibrationPtr calibration_from_py(const py::object& obj) {
    if (obj.is_none()) return nullptr;
    return core_ptr<calibration::Calibration>(obj);
}

inline py::object calibration_to_py(const CalibrationPtr& calibration) {
    if (!calibration) return py::none();
    return py::cast(calibration);
}

// Calibration.from_dict of the calibration package, imported when first needed.
inline CalibrationBuilder lazy_calibration_builder() {
    return [](const Json& dict) -> CalibrationPtr {
        if (!interpreter_alive()) throw RuntimeError("the interpreter is shutting down; no calibration can be built");
        return with_gil([&] {
            py::object from_dict = py::module_::import("zavo_camera_sdk.calibration").attr("Calibration").attr("from_dict");
            return calibration_from_py(call_python(from_dict, from_json(dict)));
        });
    };
}

inline py::list history_to_py(const History& history) {
    py::list out;
    for (const auto& entry : history) out.append(py::make_tuple(entry.rel_us, from_json(*entry.payload)));
    return out;
}

inline py::object json_or_none(const std::shared_ptr<const Json>& value) {
    if (!value) return py::none();
    return from_json(*value);
}

}  // namespace zavo::pyglue::sources
