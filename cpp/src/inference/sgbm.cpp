/*
 * Computes stereo disparity with OpenCV's semi-global block matcher. specs() describes the tunable
 * controls, and rebuild_matcher() reads their current values and installs a newly created matcher
 * built from them. The two smoothness penalties pass through sgbm_smoothness() on the way, which
 * fills in automatic values. The rest of the work is left to the classic stereo base class.
 */
#include "zavo/inference/sgbm.hpp"

#include <algorithm>

#include "zavo/common/errors.hpp"
#include "zavo/common/repr.hpp"
#include "zavo/inference/variant_catalogue.hpp"
#include "zavo/common/immortal.hpp"

namespace zavo::inference {

const std::vector<ControlSpec>& SgbmInference::specs() {
    // Built once, on the first call, and shared by later ones. num_disparities goes from 16 in
    // steps of 16 because OpenCV needs a multiple of 16, and block_size goes from 3 in steps of 2
    // to stay odd.
    static const auto& specs = immortal(std::vector<ControlSpec>{
        int_control("min_disparity", 0, "Min disparity", -128, 128, 1, "px"),
        int_control("num_disparities", 128, "Num disparities", 16, 512, 16, "px"),
        int_control("block_size", 5, "Block size", 3, 21, 2, "px"),
        int_control("P1", 0, "P1 (smoothness, 0 = auto)", 0, 4096, 1),
        int_control("P2", 0, "P2 (smoothness, 0 = auto)", 0, 16384, 1),
        int_control("disp12_max_diff", 1, "Disp12 max diff (-1 = off)", -1, 32, 1),
        int_control("uniqueness_ratio", 10, "Uniqueness ratio", 0, 50, 1, "%"),
        int_control("speckle_window_size", 100, "Speckle window size", 0, 400, 1),
        int_control("speckle_range", 2, "Speckle range", 0, 32, 1),
        int_control("pre_filter_cap", 63, "Pre-filter cap", 0, 63, 1),
        matcher_enum_control("mode", cv::StereoSGBM::MODE_SGBM_3WAY, "Algorithm mode",
                             {{cv::StereoSGBM::MODE_SGBM, "SGBM"},
                              {cv::StereoSGBM::MODE_HH, "HH"},
                              {cv::StereoSGBM::MODE_SGBM_3WAY, "SGBM_3WAY"},
                              {cv::StereoSGBM::MODE_HH4, "HH4"}}),
    });
    return specs;
}

// Replaces a penalty of 0 or less by one that grows with the block area: block size 5 gives P1 =
// 200 and P2 = 800.
std::pair<int, int> sgbm_smoothness(int block_size, int p1, int p2) {
    const int bs = block_size;
    const int out_p1 = p1 > 0 ? p1 : 8 * bs * bs;
    int out_p2 = p2 > 0 ? p2 : 32 * bs * bs;
    // The matcher needs P2 above P1. With block size 5, P1 set to 1000 and P2 automatic, 800 is
    // too low and becomes 1001.
    if (out_p2 <= out_p1) out_p2 = out_p1 + 1;
    return {out_p1, out_p2};
}

SgbmInference::SgbmInference(CanvasSize canvas_size)
    : ClassicStereoInferenceBase(canvas_size, kMatcherThreadName) {
    // Called from this constructor and not the base's, since virtual calls made while the base is
    // being constructed do not reach this class's overrides.
    seed_controls_and_build_matcher();
}

std::string SgbmInference::label() const { return "SGBM (" + canvas_slug(input_size()) + ")"; }

void SgbmInference::rebuild_matcher() {
    const int bs = static_cast<int>(control_int("block_size"));
    const auto [p1, p2] = sgbm_smoothness(bs, static_cast<int>(control_int("P1")), static_cast<int>(control_int("P2")));
    // OpenCV's factory takes the pre-filter cap before the uniqueness ratio.
    set_matcher(cv::StereoSGBM::create(static_cast<int>(control_int("min_disparity")),
                                       static_cast<int>(control_int("num_disparities")), bs, p1, p2,
                                       static_cast<int>(control_int("disp12_max_diff")),
                                       static_cast<int>(control_int("pre_filter_cap")),
                                       static_cast<int>(control_int("uniqueness_ratio")),
                                       static_cast<int>(control_int("speckle_window_size")),
                                       static_cast<int>(control_int("speckle_range")),
                                       static_cast<int>(control_int("mode"))));
}

}  // namespace zavo::inference
