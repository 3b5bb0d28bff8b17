#pragma once
// Records reported by the recorder and the pipeline.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

namespace zavo::pipeline {

struct RecordingStatus {
    bool is_recording = false;
    std::string path;
    std::int64_t frames_written = 0;
    std::int64_t bytes_written = 0;
    std::int64_t dropped = 0;
    double duration_s = 0.0;
    bool is_paused = false;
    std::optional<std::string> error;
    std::shared_ptr<const void> path_object;  // the caller's own path object, when the host gave one
};

struct RecordingResult {
    std::string path;
    std::int64_t frames = 0;
    std::int64_t bytes = 0;
    double duration_s = 0.0;
    std::int64_t dropped = 0;
    std::optional<std::string> error;
    std::shared_ptr<const void> path_object;  // the caller's own path object, when the host gave one
};

struct PipelineMetrics {
    double camera_fps = 0.0;
    double inference_fps = 0.0;
    std::int64_t camera_drops = 0;
    std::int64_t output_drops = 0;
    double camera_drops_per_s = 0.0;
    double output_drops_per_s = 0.0;
    std::int64_t decode_p50_us = 0;
    std::int64_t rectify_p50_us = 0;
    std::int64_t inference_p50_us = 0;
    std::int64_t inference_p95_us = 0;
    std::int64_t postprocess_p50_us = 0;
    std::int64_t worker_loop_p50_us = 0;
    std::int64_t worker_loop_p95_us = 0;
    std::int64_t inference_in_flight = 0;
    std::int64_t frames_skipped = 0;            // frames of the run that could not be used
    std::optional<std::string> last_skip_reason;  // why the latest of them was skipped
};

// One pipeline output; an image is empty when its stream is off.
struct FramePacket {
    std::int64_t frame_number = 0;
    std::int64_t pts_us = 0;
    std::optional<std::int64_t> source_frame_idx;
    cv::Mat left;
    cv::Mat right;
    cv::Mat rectified_left;
    cv::Mat rectified_right;
    cv::Mat disparity;
    cv::Mat depth;
    cv::Mat point_cloud;
    bool is_snapshot = false;
};

}  // namespace zavo::pipeline
