/*
 * Provides shared helpers for depth backends: an empty default control list, the clamped image
 * area within a padded map, and formatting and validation of canvas sizes.
 */
#include "zavo/inference/depth_inference.hpp"

#include <algorithm>

#include "zavo/common/errors.hpp"
#include "zavo/common/immortal.hpp"

namespace zavo::inference {

const std::vector<ControlSpec>& DepthInferenceBase::control_specs() const {
    static const auto& none = immortal<const std::vector<ControlSpec>>();
    return none;
}

// Edges are clamped to the map and the far edge also to the near one, so padding beyond the map
// yields an empty rectangle. With pad_x 600 and valid_w 100 on a 640-wide map, the width is 40.
cv::Rect valid_region(const calibration::CanvasLayout& layout, cv::Size map_size) {
    const int x0 = std::clamp(layout.pad_x, 0, map_size.width);
    const int y0 = std::clamp(layout.pad_y, 0, map_size.height);
    const int x1 = std::clamp(layout.pad_x + std::max(layout.valid_w, 0), x0, map_size.width);
    const int y1 = std::clamp(layout.pad_y + std::max(layout.valid_h, 0), y0, map_size.height);
    return {x0, y0, x1 - x0, y1 - y0};
}

std::string canvas_size_repr(CanvasSize size) {
    std::string out("(");
    out += std::to_string(size.height);
    out += ", ";
    out += std::to_string(size.width);
    out += ')';
    return out;
}

void check_canvas_size(CanvasSize size, const std::string& repr) {
    if (size.height <= 0 || size.width <= 0)
        throw ValueError("canvas_size must be (H, W) of positive ints; got " + repr);
}

}  // namespace zavo::inference
