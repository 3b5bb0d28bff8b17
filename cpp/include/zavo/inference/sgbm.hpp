#pragma once
// Semi-global block matching ("sgbm").
#include <utility>

#include "zavo/inference/classic_stereo.hpp"

namespace zavo::inference {

class SgbmInference : public ClassicStereoInferenceBase {
public:
    static constexpr const char* kLabel = "SGBM (classical, CPU)";
    static constexpr const char* kMatcherThreadName = "zavo-matcher-sgbm";

    explicit SgbmInference(CanvasSize canvas_size);
    static const std::vector<ControlSpec>& specs();
    const std::vector<ControlSpec>& control_specs() const override { return specs(); }
    std::string label() const override;
    void rebuild_matcher() override;
};

// The smoothness pair OpenCV receives: 0 selects 8·bs² and 32·bs², and P2 always exceeds P1.
std::pair<int, int> sgbm_smoothness(int block_size, int p1, int p2);

}  // namespace zavo::inference
