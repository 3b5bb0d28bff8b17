#pragma once
// Glue shared by the frame-source modules: Python fan-out callbacks, the lazy calibration
// builder, conversions of frames, infos and histories, and the camera controls of a spec.
#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/args.hpp"
#include "common/glue.hpp"
#include "zavo/common/json.hpp"
#include "zavo/common/log.hpp"
#include "zavo/sources/frame_source.hpp"
#include "zavo/sources/recording_reader.hpp"

namespace zavo::pyglue::sources {

namespace py = pybind11;

// A Python callable registered with add_fanout; called on the pump thread with the GIL taken.
class PythonFanoutCallback final : public zavo::sources::FanoutCallback {
public:
    explicit PythonFanoutCallback(py::object callable) : callable_(std::move(callable)) {}
    void operator()(const zavo::RawFramePtr& frame) override;
    const py::object& callable() const { return callable_.get(); }

private:
    OwnedRef callable_;
};

// The registration of `cb` among `callbacks` (Python equality, so a freshly bound method of the
// same object and function matches); null when none. Call with the GIL held and no lock.
zavo::sources::FanoutPtr find_fanout(const std::vector<zavo::sources::FanoutPtr>& callbacks, const py::handle& cb);

py::object frame_to_py(const zavo::RawFramePtr& frame);
// The frame a Python object holds (None: no frame). Anything else is a TypeError that says what
// `what` (such as "MySource.grab()") must give.
zavo::RawFramePtr frame_from_py(const py::handle& obj, const std::string& what = "the frame");

py::object info_to_py(const std::optional<zavo::sources::CameraInfo>& info);

// A calibration from the Python object: the pointer keeps the Python object alive, so the same
// Python object comes back for as long as C++ holds it. Anything but a Calibration or None is a
// TypeError that says what `what` (such as "MySource.active_calibration") must give.
zavo::sources::CalibrationPtr calibration_from_py(const py::object& obj, const std::string& what = "the calibration");
py::object calibration_to_py(const zavo::sources::CalibrationPtr& calibration);
// Calibration.from_dict of the calibration package, imported when first needed.
zavo::sources::CalibrationBuilder lazy_calibration_builder();

py::list history_to_py(const zavo::sources::History& history);
py::object json_or_none(const std::shared_ptr<const Json>& value);

// What every frame-source module starts with: the re-exports FrameSource, CameraInfo, RawFrame and
// log_step, and `_LOGGER`, the Python logger of the core's `logger`.
void init_source_module(py::module_& m, const log::Logger& logger);

// The platform controls of the camera spec of `sku`, each with current_value set to
// float(value_of(control)), or None where that gives None; [] without a SKU or a known spec.
py::list controls_with_values(const std::optional<std::string>& sku,
                              const std::function<py::object(py::handle control)>& value_of);

}  // namespace zavo::pyglue::sources

// The Python types of the frame-source modules' arguments and results, for signatures and stubs.
ZAVO_TYPED_OBJECT(RawFrameArg, "zavo_camera_sdk.sources.types.RawFrame")
ZAVO_TYPED_OBJECT(OptionalRawFrame, "zavo_camera_sdk.sources.types.RawFrame | None")
ZAVO_TYPED_OBJECT(CameraInfoResult, "zavo_camera_sdk.sources.types.CameraInfo")
ZAVO_TYPED_OBJECT(FanoutCallbackArg, "collections.abc.Callable[[zavo_camera_sdk.sources.types.RawFrame], None]")
