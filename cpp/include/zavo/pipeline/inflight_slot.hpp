#pragma once
// What travels with a frame from its submit to its packet, and the in-flight slot that holds it
// while the inference runs.
#include <cstdint>
#include <memory>
#include <optional>

#include <opencv2/core.hpp>

#include "zavo/engines/future.hpp"

namespace zavo::pipeline {

// A submitted frame's images and numbers, as its packet gets them.
struct SubmittedFrame {
    std::int64_t frame_number = 0;
    cv::Mat left, right;     // copies of the raw eyes while "raw" is on, else empty
    cv::Mat rect_l, rect_r;  // rectified crops while "rectified" is on, else empty
    std::int64_t capture_pts_us = 0;
    std::optional<std::int64_t> source_frame_idx;
    bool is_snapshot = false;
};

// One submitted inference.
struct InflightSlot : SubmittedFrame {
    std::shared_ptr<engines::EventFuture> future;
    std::int64_t submit_ts_ns = 0;
};

}  // namespace zavo::pipeline
