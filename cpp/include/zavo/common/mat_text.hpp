#pragma once
// OpenCV images named in messages as a NumPy user sees them.
#include <opencv2/core/mat.hpp>

#include <string>

namespace zavo {

// The NumPy dtype name of an OpenCV depth ("uint8", ..., "float16").
const char* depth_name(int depth);

// "float32 array of shape (rows, cols)", with the channel count as a third axis when above one.
std::string mat_text(const cv::Mat& image);

}  // namespace zavo
