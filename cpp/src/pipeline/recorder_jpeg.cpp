/*
 * Converts one packed YUYV frame to BGR and then to a JPEG payload; a null result makes the writer
 * drop the frame.
 */
#include "zavo/pipeline/recorder_jpeg.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace zavo::pipeline {

Payload YuyvJpegEncoder::encode(const ByteBuffer& yuyv) {
    if (width_ <= 0 || height_ <= 0 || yuyv.size() < expected_size()) return nullptr;
    // The Mat borrows the caller's bytes without copying, and cvtColor only reads them.
    const cv::Mat packed(height_, width_, CV_8UC2, const_cast<std::uint8_t*>(yuyv.data()));
    cv::cvtColor(packed, bgr_, cv::COLOR_YUV2BGR_YUYV);
    std::vector<std::uint8_t> jpeg;
    if (!cv::imencode(".jpg", bgr_, jpeg, {cv::IMWRITE_JPEG_QUALITY, quality_})) return nullptr;
    return make_payload(std::move(jpeg));
}

}  // namespace zavo::pipeline
