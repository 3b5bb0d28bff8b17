#pragma once
// YUYV frames recorded for an MJPG capture mode are encoded to JPEG on the writer thread.
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "zavo/common/frame.hpp"

namespace zavo::pipeline {

class YuyvJpegEncoder {
public:
    YuyvJpegEncoder(int width, int height, int quality) : width_(width), height_(height), quality_(quality) {}

    // The JPEG of one packed YUYV frame, or nullptr when the buffer is shorter than
    // width x height x 2 bytes or the encoder fails. A longer buffer is cut to that size.
    Payload encode(const ByteBuffer& yuyv);

    std::size_t expected_size() const { return static_cast<std::size_t>(width_) * height_ * 2; }

private:
    int width_;
    int height_;
    int quality_;
    cv::Mat bgr_;  // reused between frames
};

}  // namespace zavo::pipeline
