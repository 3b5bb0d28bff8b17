#pragma once
// Family base of the OpenCV block matchers: matching on the caller's thread into an already
// completed future, fixed-point conversion and cropping, and control writes that rebuild the
// matcher.
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <mutex>

#include "zavo/inference/depth_inference.hpp"

namespace zavo::inference {

// Fixed-point value that marks a pixel without a match in a matcher's output (-1.0 px once
// divided by 16, at or below DISPARITY_VALID_PX so that it never receives a depth).
inline constexpr short kNoMatchFixedPoint = -16;

class ClassicStereoInferenceBase : public DepthInferenceBase {
public:
    CanvasSize input_size() const override { return {canvas_h_, canvas_w_}; }

    // Runs the matcher now; the future is complete when it is returned.
    std::shared_ptr<engines::EventFuture> submit(const cv::Mat& canvas_l, const cv::Mat& canvas_r) override;
    // raw_output: the CV_16S fixed-point map of submit. Float32 disparity in canvas pixels.
    cv::Mat postprocess(const std::any& raw_output, const calibration::CanvasLayout& layout) override;
    // Stores the value, then rebuilds the matcher; a rebuild that fails restores the value.
    ControlValue control_set(const std::string& name, const ControlValue& value) override;

    // The matcher's CV_16S disparity (four fractional bits) for 8-bit BGR, BGRA or gray canvases,
    // with pixels that found no match at kNoMatchFixedPoint. Throws on failure.
    cv::Mat match(const cv::Mat& canvas_l, const cv::Mat& canvas_r);
    // Builds a new matcher from the live control values and stores it.
    virtual void rebuild_matcher() = 0;
    cv::Ptr<cv::StereoMatcher> matcher() const;

protected:
    explicit ClassicStereoInferenceBase(CanvasSize canvas_size);
    // Refuses, before OpenCV runs, a pair that the matcher cannot take safely.
    virtual void check_pair_fits(const cv::StereoMatcher& matcher, cv::Size gray_size) const {}
    // For subclass constructors, once their descriptors are answerable: seeds every control's
    // default and builds the first matcher.
    void seed_controls_and_build_matcher();
    void set_matcher(cv::Ptr<cv::StereoMatcher> matcher);

private:
    const cv::Mat& to_gray(const cv::Mat& canvas, cv::Mat& buffer, const char* which) const;

    int canvas_h_;
    int canvas_w_;
    // The pipeline never overlaps submit and control_set, but a direct user may: a match keeps the
    // matcher it started with, and concurrent matches take turns with the gray buffers.
    mutable std::mutex matcher_mutex_;
    cv::Ptr<cv::StereoMatcher> matcher_;
    std::mutex match_mutex_;
    cv::Mat gray_l_, gray_r_, no_match_;  // reused for every frame
};

// Converts a fixed-point map (any depth) to float32 / 16 and crops it to the layout's valid
// region, clipped to the map. ValueError for a map that is not 2-D with one channel.
cv::Mat fixed_point_to_disparity(const cv::Mat& raw, const calibration::CanvasLayout& layout);

}  // namespace zavo::inference
