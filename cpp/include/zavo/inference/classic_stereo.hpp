#pragma once
// Family base of the OpenCV block matchers: matching on the backend's own matcher thread behind
// futures, fixed-point conversion and cropping, and control writes that rebuild the matcher.
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "zavo/inference/depth_inference.hpp"
#include "zavo/inference/matcher_thread.hpp"

namespace zavo::inference {

// Fixed-point value that marks a pixel without a match in a matcher's output (-1.0 px once
// divided by 16, at or below DISPARITY_VALID_PX so that it never receives a depth).
inline constexpr short kNoMatchFixedPoint = -16;

// An enumerated matcher control over OpenCV constants: its table carries the constants as floats,
// its default as an int.
ControlSpec matcher_enum_control(std::string name, std::int64_t default_value, std::string label,
                                 std::vector<std::pair<std::int64_t, std::string>> values);

class ClassicStereoInferenceBase : public DepthInferenceBase {
public:
    ~ClassicStereoInferenceBase() override;

    CanvasSize input_size() const override { return {canvas_h_, canvas_w_}; }

    // Checks the pair and copies it as the matcher's gray input on the calling thread, then queues
    // the match, with the matcher in effect now, on the matcher thread. A pair that cannot be
    // matched fails its future at once.
    std::shared_ptr<engines::EventFuture> submit(const cv::Mat& canvas_l, const cv::Mat& canvas_r) override;
    // raw_output: the CV_16S fixed-point map of submit. Float32 disparity in canvas pixels.
    cv::Mat postprocess(const std::any& raw_output, const calibration::CanvasLayout& layout) override;
    // Coerces and clamps the value and refuses (ValueError, nothing stored) one that the matcher
    // cannot take; then stores it and rebuilds the matcher. A rebuild that fails restores the value.
    ControlValue control_set(const std::string& name, const ControlValue& value) override;
    // Starts the matcher thread (again, after abort or shutdown). ValueError, before anything starts,
    // when the matcher cannot match the backend's own canvas (pair_refusal).
    void warmup() override;
    // Pending futures complete with AbortedInference; so do submits until the next warmup().
    void abort() override;
    // Stops and joins the matcher thread (with a time-out); `abandon` drops queued matches.
    void shutdown(bool abandon) override;

    // Builds a new matcher from the live control values and stores it.
    virtual void rebuild_matcher() = 0;
    cv::Ptr<cv::StereoMatcher> matcher() const;
    const std::shared_ptr<MatcherThread>& matcher_thread() const { return thread_; }

protected:
    // `thread_name` names the matcher thread, such as "zavo-matcher-sgbm".
    ClassicStereoInferenceBase(CanvasSize canvas_size, std::string thread_name);
    // Why `matcher` cannot match a pair of `size` (empty when it can), naming the smallest canvas it
    // takes. The base refuses a disparity search range that leaves no column to match: OpenCV's
    // semi-global three-way pass aborts the process on one, and the block matcher marks every pixel
    // unmatched. Checked by submit() before OpenCV runs, and by warmup() for the backend's canvas.
    virtual std::string pair_refusal(const cv::StereoMatcher& matcher, cv::Size size) const;
    // Why the matcher cannot take `value` (coerced and clamped) for the control `spec`, or empty
    // when it can. The base refuses a number control's value off its step grid (min, min + step,
    // ...): odd sizes, multiples of 16; and a disparity search range that leaves no column of the
    // canvas to match.
    virtual std::string matcher_refusal(const ControlSpec& spec, const ControlValue& value) const;
    // The step-grid part of matcher_refusal.
    static std::string step_refusal(const ControlSpec& spec, const ControlValue& value);
    // For subclass constructors, once their descriptors are answerable: seeds every control's
    // default and builds the first matcher.
    void seed_controls_and_build_matcher();
    void set_matcher(cv::Ptr<cv::StereoMatcher> matcher);

private:
    struct GrayPool;

    int canvas_h_;
    int canvas_w_;
    // A match keeps the matcher it was submitted with; a control write replaces the pointer.
    mutable std::mutex matcher_mutex_;
    cv::Ptr<cv::StereoMatcher> matcher_;
    std::shared_ptr<GrayPool> gray_pool_;  // gray inputs, reused from frame to frame
    std::shared_ptr<MatcherThread> thread_;
};

// The narrowest canvas that a search from min_disparity over num_disparities leaves a column of.
int narrowest_matchable_width(int min_disparity, int num_disparities);

// Converts a fixed-point map (any depth) to float32 / 16 and crops it to the layout's valid
// region, clipped to the map. ValueError for a map that is not 2-D with one channel.
cv::Mat fixed_point_to_disparity(const cv::Mat& raw, const calibration::CanvasLayout& layout);

}  // namespace zavo::inference
