// Postprocessor: raw inference output to disparity, filters, depth and point cloud.
#include "zavo/pipeline/postprocessor.hpp"

#include "zavo/calibration/calibration.hpp"
#include "zavo/inference/neural.hpp"

namespace zavo::pipeline {

namespace {

// A backend's output covers exactly the valid region of the canvas.
cv::Mat checked_output(cv::Mat map, const calibration::CanvasLayout& layout) {
    require_float_map(map, layout.valid_h, layout.valid_w, "postprocess()", "the canvas's valid-region shape");
    return map;
}

}  // namespace

// Calibration and gates are read anew for every call, and the gates are read once through
// snapshot(), so the three gate tests below work on one set of values for the whole frame.
std::shared_ptr<FramePacket> Postprocessor::process(PostprocessInput input) const {
    return process_with(std::move(input), calibration_provider_(), *inference_, *filters_, gates_->snapshot());
}

// Returns null while there is no calibration or no canvas layout. Otherwise a packet comes back,
// and closed gates merely leave its maps unset.
std::shared_ptr<FramePacket> Postprocessor::process_with(PostprocessInput input, const CalibrationPtr& calibration,
                                                         inference::DepthInferenceBase& inference,
                                                         const FilterChain& filters, const GateValues& gates) {
    if (!calibration) return nullptr;
    const auto& layout = calibration->canvas().layout;
    if (!layout) return nullptr;  // no canvas computed yet: nothing to crop the output to

    auto packet = std::make_shared<FramePacket>();
    packet->frame_number = input.frame_number;
    packet->pts_us = input.capture_pts_us;
    packet->source_frame_idx = input.source_frame_idx;
    packet->left = std::move(input.left);
    packet->right = std::move(input.right);
    packet->rectified_left = std::move(input.rect_l);
    packet->rectified_right = std::move(input.rect_r);
    packet->is_snapshot = input.is_snapshot;

    const bool want_disparity = gates[Disparity];
    const bool want_depth = gates[Depth];
    const bool want_cloud = gates[Cloud];
    // With all three gates closed the packet still goes out with its images, and the backend's
    // postprocess() is not run.
    if (!want_disparity && !want_depth && !want_cloud) return packet;

    // A monocular backend delivers metric depth itself: no disparity, no disparity filters.
    if (dynamic_cast<const inference::NeuralMonoInferenceBase*>(&inference)) {
        // An open disparity gate alone yields no map here, so the packet leaves before the
        // costlier work.
        if (!want_depth && !want_cloud) return packet;
        cv::Mat depth = checked_output(inference.postprocess(input.raw_output, *layout), *layout);
        if (want_depth) packet->depth = depth;
        if (want_cloud) packet->point_cloud = calibration->depth_to_point_cloud(depth);
        return packet;
    }
    // Filters run on the disparity before any conversion, so depth and cloud are derived from the
    // filtered map too.
    cv::Mat disparity =
        apply_filter_chain(filters, checked_output(inference.postprocess(input.raw_output, *layout), *layout));
    if (want_disparity) packet->disparity = disparity;
    if (want_depth || want_cloud) {
        // The cloud is built from depth, so depth is computed even when just the cloud is wanted;
        // it then stays out of the packet.
        cv::Mat depth = calibration->disparity_to_depth(disparity);
        if (want_depth) packet->depth = depth;
        if (want_cloud) packet->point_cloud = calibration->depth_to_point_cloud(depth);
    }
    return packet;
}

}  // namespace zavo::pipeline
