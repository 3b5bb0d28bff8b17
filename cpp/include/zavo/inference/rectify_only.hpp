#pragma once
// The backend that runs no inference ("rectify-only"): the pipeline fits and rectifies both eyes
// onto canvases of its size and emits them without disparity. submit and postprocess exist only
// to fail loudly when the pipeline's bypass test is wired wrong.
#include "zavo/inference/depth_inference.hpp"

namespace zavo::inference {

class RectifyOnlyInference : public DepthInferenceBase {
public:
    static constexpr const char* kLabel = "Rectify only (no inference)";
    static constexpr const char* kSubmitMessage =
        "RectifyOnlyInference.submit() called — pipeline should have taken the bypass branch. This usually "
        "means the worker's rectify-only check is wired wrong; file a bug.";
    static constexpr const char* kPostprocessMessage = "RectifyOnlyInference.postprocess() called — same bug.";

    // ValueError unless both sides are positive.
    explicit RectifyOnlyInference(CanvasSize canvas_size);
    std::string label() const override;
    CanvasSize input_size() const override { return size_; }
    // Always RuntimeError (raised, not carried by a future).
    std::shared_ptr<engines::EventFuture> submit(const cv::Mat& canvas_l, const cv::Mat& canvas_r) override;
    cv::Mat postprocess(const std::any& raw_output, const calibration::CanvasLayout& layout) override;

private:
    CanvasSize size_;
};

}  // namespace zavo::inference
