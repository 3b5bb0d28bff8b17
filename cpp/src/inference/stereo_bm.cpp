/*
 * Computes stereo disparity with OpenCV's plain block matcher. specs() describes the controls, and
 * rebuild_matcher() turns their values into a new matcher. Two refusal hooks add a rule of this
 * matcher to those of the base class: the block must be smaller than both sides of the image.
 * matcher_refusal() applies it to a control value against the configured canvas, and
 * pair_refusal() applies it to a matcher against an actual image size. Both answer with a message
 * that explains the refusal.
 */
#include "zavo/inference/stereo_bm.hpp"

#include <algorithm>

#include "zavo/common/repr.hpp"
#include "zavo/inference/variant_catalogue.hpp"
#include "zavo/common/immortal.hpp"

namespace zavo::inference {

const std::vector<ControlSpec>& StereoBMInference::specs() {
    // The steps follow OpenCV's rules: num_disparities stays a multiple of 16, while block_size
    // and pre_filter_size start at 5 and go up by 2 to stay odd.
    static const auto& specs = immortal(std::vector<ControlSpec>{
        int_control("min_disparity", 0, "Min disparity", -128, 128, 1, "px"),
        int_control("num_disparities", 96, "Num disparities", 16, 512, 16, "px"),
        int_control("block_size", 9, "Block size", 5, 51, 2, "px"),
        matcher_enum_control("pre_filter_type", cv::StereoBM::PREFILTER_XSOBEL, "Pre-filter type",
                             {{cv::StereoBM::PREFILTER_NORMALIZED_RESPONSE, "NORMALIZED_RESPONSE"},
                              {cv::StereoBM::PREFILTER_XSOBEL, "XSOBEL"}}),
        int_control("pre_filter_size", 9, "Pre-filter size", 5, 51, 2, "px"),
        int_control("pre_filter_cap", 31, "Pre-filter cap", 1, 63, 1),
        int_control("texture_threshold", 10, "Texture threshold", 0, 2000, 1),
        int_control("uniqueness_ratio", 15, "Uniqueness ratio", 0, 50, 1, "%"),
        int_control("speckle_window_size", 100, "Speckle window size", 0, 400, 1),
        int_control("speckle_range", 2, "Speckle range", 0, 32, 1),
        int_control("disp12_max_diff", -1, "Disp12 max diff (-1 = off)", -1, 32, 1),
    });
    return specs;
}

StereoBMInference::StereoBMInference(CanvasSize canvas_size)
    : ClassicStereoInferenceBase(canvas_size, kMatcherThreadName) {
    // Called here because the overrides of this class are not reachable by virtual calls until the
    // base constructor has finished.
    seed_controls_and_build_matcher();
}

std::string StereoBMInference::label() const { return "StereoBM (" + canvas_slug(input_size()) + ")"; }

void StereoBMInference::rebuild_matcher() {
    auto value = [this](const char* name) { return static_cast<int>(control_int(name)); };
    // The factory takes just these two values, so the others are set one by one afterwards.
    cv::Ptr<cv::StereoBM> m = cv::StereoBM::create(value("num_disparities"), value("block_size"));
    m->setMinDisparity(value("min_disparity"));
    m->setPreFilterType(value("pre_filter_type"));
    m->setPreFilterSize(value("pre_filter_size"));
    m->setPreFilterCap(value("pre_filter_cap"));
    m->setTextureThreshold(value("texture_threshold"));
    m->setUniquenessRatio(value("uniqueness_ratio"));
    m->setSpeckleWindowSize(value("speckle_window_size"));
    m->setSpeckleRange(value("speckle_range"));
    m->setDisp12MaxDiff(value("disp12_max_diff"));
    // Handed over last, so the base class receives a matcher with all its settings in place.
    set_matcher(std::move(m));
}

// Returns the reason to refuse a control value, or an empty string. A refusal from the base class
// comes first, and the size rule applies just to an integer block_size.
std::string StereoBMInference::matcher_refusal(const ControlSpec& spec, const ControlValue& value) const {
    std::string why = ClassicStereoInferenceBase::matcher_refusal(spec, value);
    const auto* v = std::get_if<std::int64_t>(&value);
    if (!why.empty() || !v || spec.name != "block_size") return why;
    const auto size = input_size();
    // On a 48x64 canvas the shorter side is 48, so a block of 47 passes and one of 49 is refused.
    const int side = std::min(size.height, size.width);
    if (*v < side) return why;  // OpenCV's block matcher takes a block smaller than either side
    return "control 'block_size' must be smaller than the canvas's shorter side (" + std::to_string(side) + " px on a " +
           std::to_string(size.height) + "x" + std::to_string(size.width) + " canvas); got " + std::to_string(*v);
}

// Reads the settings from the matcher it is given, not from the controls, so the message describes
// the matcher that would run.
std::string StereoBMInference::pair_refusal(const cv::StereoMatcher& matcher, cv::Size size) const {
    const int block = matcher.getBlockSize();
    if (size.height > block && size.width > block) return ClassicStereoInferenceBase::pair_refusal(matcher, size);
    const int min_disparity = matcher.getMinDisparity();
    const int num_disparities = matcher.getNumDisparities();
    // The width has to satisfy two limits, the block and the disparity search, so the larger one
    // is reported. For a block of 51 that is at least 52, and more if the search needs it; the
    // height has to exceed just the block.
    const int width = std::max(block + 1, narrowest_matchable_width(min_disparity, num_disparities));
    return "block_size " + std::to_string(block) + " does not fit a canvas " + std::to_string(size.height) + "x" +
           std::to_string(size.width) + " (height x width); with min_disparity " + std::to_string(min_disparity) +
           " and num_disparities " + std::to_string(num_disparities) + " the matcher takes a canvas at least " +
           std::to_string(block + 1) + "x" + std::to_string(width) + " — lower block_size or use a larger canvas";
}

}  // namespace zavo::inference
