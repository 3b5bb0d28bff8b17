#pragma once
// Turns one finished inference into a FramePacket: the backend's raw output becomes a disparity
// map of the valid canvas region, the enabled filters run over it in chain order, and depth and
// point cloud follow from the calibration in effect. A stream whose gate is off stays empty.
#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "zavo/inference/depth_inference.hpp"
#include "zavo/pipeline/filters.hpp"
#include "zavo/pipeline/inflight_slot.hpp"
#include "zavo/pipeline/stream_gates.hpp"
#include "zavo/pipeline/types.hpp"
#include "zavo/pipeline/source_interface.hpp"

namespace zavo::pipeline {

using CalibrationProvider = std::function<CalibrationPtr()>;

// A frame whose inference is done, with the backend's raw output.
struct PostprocessInput : SubmittedFrame {
    std::any raw_output;
};

class Postprocessor {
public:
    Postprocessor(CalibrationProvider calibration_provider, std::shared_ptr<inference::DepthInferenceBase> inference,
                  std::shared_ptr<FilterChain> filters, std::shared_ptr<StreamGates> stream_enabled)
        : calibration_provider_(std::move(calibration_provider)), inference_(std::move(inference)),
          filters_(std::move(filters)), gates_(std::move(stream_enabled)) {}

    // Null when there is no packet for the frame (no canvas layout known yet).
    std::shared_ptr<FramePacket> process(PostprocessInput input) const;
    // The same with explicit pieces (the Python class passes what it read from its arguments).
    static std::shared_ptr<FramePacket> process_with(PostprocessInput input, const CalibrationPtr& calibration,
                                                     inference::DepthInferenceBase& inference,
                                                     const FilterChain& filters, const GateValues& gates);

private:
    CalibrationProvider calibration_provider_;
    std::shared_ptr<inference::DepthInferenceBase> inference_;
    std::shared_ptr<FilterChain> filters_;
    std::shared_ptr<StreamGates> gates_;
};

}  // namespace zavo::pipeline
