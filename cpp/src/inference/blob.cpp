/*
 * Turns an image of 1 to 4 interleaved channels into a 1 x C x H x W float32 blob for a network.
 * blob_from_image optionally resizes, converts depths other than 8-bit to float, then fills the
 * planes in one pass that also swaps R and B and normalises. Ordinary 8-bit colour rows take a
 * vector path and the rest a scalar loop with the same formula. Intermediate images are kept per
 * thread, so calls on different threads do not share them.
 */
#include "zavo/inference/blob.hpp"

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include <string>

#include "zavo/common/errors.hpp"
#include "zavo/inference/reusable_mats.hpp"

namespace zavo::inference {

namespace {

// The blob's channel planes of one image row: plane[k][x] = row[x * channels + k] * a[k] + b[k].
template <class T>
void planar_row(const T* row, int cols, int channels, float* const* plane, const float* a, const float* b) {
    for (int x = 0; x < cols; ++x, row += channels)
        for (int k = 0; k < channels; ++k) plane[k][x] = static_cast<float>(row[k]) * a[k] + b[k];
}

// planar_row of an 8-bit, 3-channel row, 16 pixels a step.
void planar_row_8u3(const uchar* row, int cols, float* const* plane, const float* a, const float* b) {
    int x = 0;
#if CV_SIMD128
    const cv::v_float32x4 va[3] = {cv::v_setall_f32(a[0]), cv::v_setall_f32(a[1]), cv::v_setall_f32(a[2])};
    const cv::v_float32x4 vb[3] = {cv::v_setall_f32(b[0]), cv::v_setall_f32(b[1]), cv::v_setall_f32(b[2])};
    // Each step loads 48 bytes, so it runs only while 16 whole pixels remain in the row. With 35
    // columns it handles 0 to 31.
    for (; x + 16 <= cols; x += 16) {
        cv::v_uint8x16 channel[3];
        cv::v_load_deinterleave(row + 3 * x, channel[0], channel[1], channel[2]);
        for (int k = 0; k < 3; ++k) {
            cv::v_uint16x8 half[2];
            cv::v_expand(channel[k], half[0], half[1]);
            for (int h = 0; h < 2; ++h) {
                cv::v_uint32x4 quarter[2];
                cv::v_expand(half[h], quarter[0], quarter[1]);
                for (int q = 0; q < 2; ++q) {
                    // The conversion takes signed integers; the values are at most 255, so
                    // reinterpreting them changes nothing.
                    const cv::v_float32x4 v = cv::v_cvt_f32(cv::v_reinterpret_as_s32(quarter[q]));
                    // The offset restores pixel order after the two widenings: the last quarter, h
                    // = 1 and q = 1, goes to x + 12 to x + 15.
                    cv::v_store(plane[k] + x + 8 * h + 4 * q, v * va[k] + vb[k]);
                }
            }
        }
    }
#endif
    float* rest[3] = {plane[0] + x, plane[1] + x, plane[2] + x};
    // The columns left over, 32 to 34 in a 35-column row, or the whole row when there is no SIMD
    // support and x is still 0.
    planar_row(row + 3 * x, cols - x, 3, rest, a, b);
}

}  // namespace

// mean and scale are given in the order of the blob's planes, so R comes first for a BGR image.
BlobParams rgb_blob_params(const std::array<double, 4>& mean, const std::array<double, 4>& scale) {
    BlobParams p;
    p.scalefactor = cv::Scalar(scale[0], scale[1], scale[2], scale[3]);
    // A zero size tells blob_from_image to keep the image's own size.
    p.size = cv::Size(0, 0);
    p.mean = cv::Scalar(mean[0], mean[1], mean[2], mean[3]);
    p.swapRB = true;
    p.ddepth = CV_32F;
    return p;
}

cv::Mat blob_from_image(const cv::Mat& image, const BlobParams& params) {
    if (image.empty()) throw RuntimeError("blob_from_image: the image is empty");
    if (params.ddepth != CV_32F)
        throw ValueError("blob_from_image: only float32 blobs (ddepth CV_32F) are supported; got ddepth " +
                         std::to_string(params.ddepth));
    if (image.dims != 2 || image.channels() > 4)
        throw ValueError("blob_from_image: expected an HxW image of 1 to 4 channels");
    // Reused from call to call on the calling thread.
    thread_local cv::Mat resized;
    thread_local cv::Mat as_float;
    // A header that shares the caller's pixels. Later assignments point it at a working buffer and
    // leave the caller's image unchanged.
    cv::Mat src = image;
    if (params.size.width > 0 && params.size.height > 0 && params.size != image.size()) {
        cv::resize(image, resized, params.size, 0.0, 0.0, cv::INTER_LINEAR);
        src = resized;
    }
    if (src.depth() != CV_8U) {
        // A second buffer, because src may already refer to resized and should not be converted
        // into itself.
        src.convertTo(as_float, CV_32F);
        src = as_float;
    }
    const int channels = src.channels();
    int order[4] = {0, 1, 2, 3};  // the blob plane of each image channel
    // Needs at least three channels; a fourth stays in place, and images of one or two are never
    // swapped.
    if (params.swapRB && channels >= 3) std::swap(order[0], order[2]);
    // (v - mean) * scale as v * a + b, as OpenCV's scaled conversion computes it.
    float a[4];
    float b[4];
    for (int c = 0; c < channels; ++c) {
        const auto scale = static_cast<float>(params.scalefactor[c]);
        // a and b are indexed by image channel, the parameters by blob plane. With the swap,
        // scale[0] goes to a[2], which multiplies the image's R, and R is written to plane 0.
        a[order[c]] = scale;
        // With mean 127.5 and scale 0.5, b is -63.75, and a pixel of 255 gives 127.5 - 63.75 =
        // 63.75.
        b[order[c]] = static_cast<float>(-static_cast<double>(static_cast<float>(params.mean[c])) * scale);
    }
    // The loops below write every element, so whatever a reused buffer held before does not
    // matter.
    cv::Mat blob = ReusableMats::of_this_thread().acquire({1, channels, src.rows, src.cols}, CV_32F);
    // One pass from the interleaved image to the blob's planes: conversion, R/B swap and normalisation.
    float* plane[4];
    for (int k = 0; k < channels; ++k) plane[k] = blob.ptr<float>(0, order[k]);
    for (int y = 0; y < src.rows; ++y) {
        float* row_planes[4];
        // Rows of a plane lie directly after one another, so row y starts at y * cols. The
        // widening to size_t comes before the multiplication to avoid int overflow. Source rows go
        // through ptr(y), as they may have padding between them.
        for (int k = 0; k < channels; ++k) row_planes[k] = plane[k] + static_cast<std::size_t>(y) * src.cols;
        if (src.depth() == CV_8U && channels == 3)
            planar_row_8u3(src.ptr<uchar>(y), src.cols, row_planes, a, b);
        else if (src.depth() == CV_8U)
            planar_row(src.ptr<uchar>(y), src.cols, channels, row_planes, a, b);
        else
            planar_row(src.ptr<float>(y), src.cols, channels, row_planes, a, b);
    }
    return blob;
}

}  // namespace zavo::inference
