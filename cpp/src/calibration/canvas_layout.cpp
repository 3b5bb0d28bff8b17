/*
 * Scales one eye image by a single factor and centres it on a fixed canvas, giving both the layout
 * numbers and the 3x3 matrix that takes eye pixels to canvas pixels. The mode decides between
 * showing the whole eye with padding and filling the canvas with overhang cut off.
 */
#include "zavo/calibration/canvas_layout.hpp"

#include <algorithm>
#include <cmath>

#include "zavo/common/errors.hpp"
#include "zavo/common/repr.hpp"
#include "zavo/common/immortal.hpp"

namespace zavo::calibration {

const std::vector<std::string>& canvas_fit_modes() {
    static const auto& modes = immortal(std::vector<std::string>{kFitLetterbox, kFitCrop});
    return modes;
}

CanvasFit fit_eye_into_canvas(const std::string& mode, int eye_w, int eye_h, int canvas_w, int canvas_h) {
    if (eye_w <= 0 || eye_h <= 0)
        throw ValueError("eye size must be positive, got " + std::to_string(eye_w) + "x" + std::to_string(eye_h));
    if (canvas_w <= 0 || canvas_h <= 0)
        throw ValueError("canvas size must be positive, got " + std::to_string(canvas_w) + "x" +
                         std::to_string(canvas_h));
    const double sx = static_cast<double>(canvas_w) / eye_w;
    const double sy = static_cast<double>(canvas_h) / eye_h;
    CanvasFit fit;
    CanvasLayout& l = fit.layout;
    l.eye_w = eye_w;
    l.eye_h = eye_h;
    double off_x = 0.0;
    double off_y = 0.0;
    if (mode == kFitLetterbox) {
        l.scale = std::min(sx, sy);
        // The clamp keeps a very thin eye from rounding to 0 pixels. A 1280x960 eye on 640x640 has
        // ratios 0.5 and 0.667, so scale 0.5, a 640x480 area and pad_y 80.
        l.valid_w = std::clamp(static_cast<int>(std::lround(eye_w * l.scale)), 1, canvas_w);
        l.valid_h = std::clamp(static_cast<int>(std::lround(eye_h * l.scale)), 1, canvas_h);
        l.pad_x = (canvas_w - l.valid_w) / 2;
        l.pad_y = (canvas_h - l.valid_h) / 2;
        off_x = l.pad_x;
        off_y = l.pad_y;
    } else if (mode == kFitCrop) {
        l.scale = std::max(sx, sy);
        l.valid_w = canvas_w;
        l.valid_h = canvas_h;
        // Offsets are zero or negative here and stay fractional: 1280x960 on 640x640 scales by
        // 0.667 to 853.3 wide, so off_x is -106.7.
        off_x = (canvas_w - eye_w * l.scale) / 2.0;
        off_y = (canvas_h - eye_h * l.scale) / 2.0;
    } else {
        throw ValueError("canvas_fit_mode must be one of " + py_repr_str_tuple(canvas_fit_modes()) + ", got " +
                         py_repr(mode));
    }
    // Pixel centres: canvas x_c + 0.5 = scale * (x_e + 0.5) + offset.
    const double s = l.scale;
    // With scale 0.5 and no offset the shift is -0.25, so eye pixels 0 and 1 land evenly around
    // canvas pixel 0.
    fit.eye_to_canvas = cv::Matx33d(s, 0, off_x + 0.5 * s - 0.5, 0, s, off_y + 0.5 * s - 0.5, 0, 0, 1);
    return fit;
}

}  // namespace zavo::calibration
