#pragma once
// Synthetic stereo pairs with a known disparity.
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace zavo_test {

// A random texture (smoothed so block matching has something to hold on to) as the left eye and
// the same texture shifted left by `disparity` pixels as the right eye, both BGR: a scene point at
// column x of the left eye sits at x - disparity in the right eye.
inline std::pair<cv::Mat, cv::Mat> shifted_pair(int height, int width, int disparity, unsigned seed = 7) {
    cv::RNG rng(seed);
    cv::Mat texture(height, width + disparity, CV_8UC1);
    rng.fill(texture, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(texture, texture, cv::Size(3, 3), 0.8);
    cv::Mat left_gray = texture(cv::Rect(0, 0, width, height)).clone();
    cv::Mat right_gray = texture(cv::Rect(disparity, 0, width, height)).clone();
    cv::Mat left, right;
    cv::cvtColor(left_gray, left, cv::COLOR_GRAY2BGR);
    cv::cvtColor(right_gray, right, cv::COLOR_GRAY2BGR);
    return {left, right};
}

}  // namespace zavo_test
