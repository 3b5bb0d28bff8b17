#pragma once
// Image to network-input blob: optional bilinear resize, optional R/B swap, per-channel mean and
// scale, float32, NCHW. Mean and scale are given in the blob's channel order (R, G, B when swapRB).
#include <opencv2/core.hpp>

#include <array>

namespace zavo::inference {

struct BlobParams {
    cv::Scalar scalefactor{1.0, 1.0, 1.0, 1.0};
    cv::Size size{0, 0};  // width first; (0, 0) keeps the image size
    cv::Scalar mean{0.0, 0.0, 0.0, 0.0};
    bool swapRB = false;
    int ddepth = CV_32F;  // only CV_32F
};

// The parameters of an RGB blob at the image's size, normalised with a per-channel mean and scale
// (R, G, B, fourth).
BlobParams rgb_blob_params(const std::array<double, 4>& mean, const std::array<double, 4>& scale);

// A 4-D (1, C, H, W) float32 blob of an 8-bit (or float) image of 1 to 4 channels, in a buffer reused
// on the calling thread (ReusableMats). RuntimeError for an empty image; ValueError for a depth
// other than CV_32F.
cv::Mat blob_from_image(const cv::Mat& image, const BlobParams& params);

}  // namespace zavo::inference
