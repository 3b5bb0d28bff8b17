#pragma once
// Plain block matching ("stereo-bm").
#include "zavo/inference/classic_stereo.hpp"

namespace zavo::inference {

class StereoBMInference : public ClassicStereoInferenceBase {
public:
    static constexpr const char* kLabel = "StereoBM (classical, CPU, fastest)";
    static constexpr const char* kMatcherThreadName = "zavo-matcher-stereo-bm";

    explicit StereoBMInference(CanvasSize canvas_size);
    static const std::vector<ControlSpec>& specs();
    const std::vector<ControlSpec>& control_specs() const override { return specs(); }
    std::string label() const override;
    // The previous matcher stays in place when a step fails.
    void rebuild_matcher() override;

protected:
    // Also refuses a block size not smaller than the canvas's shorter side.
    std::string matcher_refusal(const ControlSpec& spec, const ControlValue& value) const override;
    // Also refuses a canvas not larger than the block on either side.
    std::string pair_refusal(const cv::StereoMatcher& matcher, cv::Size size) const override;
};

}  // namespace zavo::inference
