/*
 * Describes an image's element type and shape in the style of a NumPy array, for use in messages.
 * A 480-row, 640-column BGR image gives "uint8 array of shape (480, 640, 3)".
 */
#include "zavo/common/mat_text.hpp"

namespace zavo {

const char* depth_name(int depth) {
    // Indexed by OpenCV's depth code, CV_8U = 0 to CV_16F = 7, so the order must not change.
    static const char* const names[] = {"uint8", "int8", "uint16", "int16", "int32", "float32", "float64", "float16"};
    return depth >= 0 && depth < 8 ? names[depth] : "unknown";
}

std::string mat_text(const cv::Mat& image) {
    std::string text = depth_name(image.depth());
    text += " array of shape (";
    text += std::to_string(image.rows);
    text += ", ";
    text += std::to_string(image.cols);
    if (image.channels() > 1) {
        text += ", ";
        text += std::to_string(image.channels());
    }
    text += ")";
    return text;
}

}  // namespace zavo
