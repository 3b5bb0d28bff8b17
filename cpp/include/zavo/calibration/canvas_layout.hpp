#pragma once
// Placement of a rectified eye inside a canvas, and the fits that compute it.
#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace zavo::calibration {

struct CanvasLayout {
    double scale = 1.0;  // eye pixels to canvas pixels
    int valid_w = 0;
    int valid_h = 0;
    int pad_x = 0;
    int pad_y = 0;
    int eye_w = 0;
    int eye_h = 0;

    bool operator==(const CanvasLayout&) const = default;
};

// A fit: the layout plus the affine map from rectified-eye pixels to canvas pixels
// (x_c = scale * x_e + offset_x, likewise for y).
struct CanvasFit {
    CanvasLayout layout;
    cv::Matx33d eye_to_canvas;
};

inline const char* const kFitLetterbox = "letterbox";  // keep aspect, whole eye visible, pad
inline const char* const kFitCrop = "crop";            // keep aspect, fill the canvas, cut the overflow

const std::vector<std::string>& canvas_fit_modes();
// ValueError for an unknown mode or a non-positive size.
CanvasFit fit_eye_into_canvas(const std::string& mode, int eye_w, int eye_h, int canvas_w, int canvas_h);

}  // namespace zavo::calibration
