#pragma once
// The frame-source interface the pipeline is built on, named in the pipeline's namespace. The
// pipeline reaches sources through this header only.
#include "zavo/sources/frame_source.hpp"

namespace zavo::pipeline {

using sources::CalibrationBuilder;
using sources::CalibrationPtr;
using sources::CameraInfo;
using sources::FanoutCallback;
using sources::FanoutPtr;
using sources::FrameSource;
using sources::PumpStats;

}  // namespace zavo::pipeline
