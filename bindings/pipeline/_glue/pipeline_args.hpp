#pragma once
// The Python types that the pipeline modules' signatures and type stubs show for arguments and
// results held as Python objects. Each takes any object: the binding's own check still names the
// argument and what it takes.
#include <opencv2/core.hpp>

#include "common/args.hpp"

// A control's value, as control_value_from_python reads it; a setter that the worker did not answer
// in time gives None.
ZAVO_TYPED_OBJECT(ControlValueArg, "bool | int | float | str | None")

// The pipeline itself, taken as its Python object (a subclass's overrides are looked up on it).
ZAVO_TYPED_OBJECT(PipelineObject, "zavo_camera_sdk.pipeline.depth_pipeline.DepthPipeline")
ZAVO_TYPED_OBJECT(FramePacketResult, "zavo_camera_sdk.pipeline.types.FramePacket")
ZAVO_TYPED_OBJECT(OptionalFramePacket, "zavo_camera_sdk.pipeline.types.FramePacket | None")
ZAVO_TYPED_OBJECT(OptionalRecordingStatus, "zavo_camera_sdk.pipeline.types.RecordingStatus | None")
ZAVO_TYPED_OBJECT(RecordingResultObject, "zavo_camera_sdk.pipeline.types.RecordingResult")
ZAVO_TYPED_OBJECT(CalibrationObject, "zavo_camera_sdk.calibration.base.Calibration")
ZAVO_TYPED_OBJECT(DepthBackendArg, "zavo_camera_sdk.inference.base.DepthInferenceBase")

// DepthPipeline's constructor: read by resolve_source_arg, and a backend or a (slug, variant) pair.
ZAVO_TYPED_OBJECT(PipelineInferenceArg, "zavo_camera_sdk.inference.base.DepthInferenceBase | tuple[str, str] | None")

namespace zavo::pyglue::pipeline {

// An image handed in from Python (an array, or None for no image) as a Mat of its own: the pixels
// are copied, so it owns them like a worker-made one. GIL held.
cv::Mat owned_image(const OptionalArray& image);

// A recording's camera_controls: None or a dict of control name to value; a TypeError naming `what`
// for anything else. GIL held.
void check_camera_controls(py::handle value, const char* what);

}  // namespace zavo::pyglue::pipeline
