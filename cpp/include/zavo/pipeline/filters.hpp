#pragma once
// Filters applied to a backend's disparity before depth. A disparity map is 2-D float32 in canvas
// pixels; a pixel at or below DISPARITY_VALID_PX (NaN included) has no match.
#include <opencv2/core.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zavo/common/controls.hpp"

namespace zavo::pipeline {

class Filter : public ControlOwner {
public:
    // Declares `enabled` (off by default).
    const std::vector<ControlSpec>& control_specs() const override;
    static const std::vector<ControlSpec>& base_specs();

    virtual std::string slug() const { return {}; }
    virtual std::string label() const { return {}; }
    virtual std::string operates_on() const { return "disparity"; }

    bool enabled() const { return control_bool("enabled"); }

    // The filtered map; the input is not modified.
    virtual cv::Mat apply(const cv::Mat& disparity);
    // Forgets everything carried from frame to frame.
    virtual void reset() {}
};

using FilterChain = std::vector<std::shared_ptr<Filter>>;

// TypeError unless the map is a 2-D float32 disparity.
void check_disparity(const cv::Mat& disparity);
// ValueError "<who> must return a 2-D float32 array of <what> (rows, cols); got ..." unless `map`
// is one.
void require_float_map(const cv::Mat& map, int rows, int cols, const std::string& who, const std::string& what);
// Runs the enabled filters of the chain in order.
cv::Mat apply_filter_chain(const FilterChain& chain, cv::Mat disparity);

// Removes small connected blobs whose disparity differs from their surroundings.
class SpeckleFilter : public Filter {
public:
    SpeckleFilter();
    const std::vector<ControlSpec>& control_specs() const override;
    static const std::vector<ControlSpec>& specs();
    std::string slug() const override { return "speckle"; }
    std::string label() const override { return "Speckle removal"; }
    cv::Mat apply(const cv::Mat& disparity) override;

private:
    std::mutex mutex_;
    cv::Mat fixed_;  // 1/16-pixel copy reused across frames
    cv::Mat buf_;
};

// Per-pixel exponential smoothing over frames; a change larger than `delta` restarts the pixel.
class TemporalFilter : public Filter {
public:
    TemporalFilter();
    const std::vector<ControlSpec>& control_specs() const override;
    static const std::vector<ControlSpec>& specs();
    std::string slug() const override { return "temporal"; }
    std::string label() const override { return "Temporal smoothing"; }
    cv::Mat apply(const cv::Mat& disparity) override;
    void reset() override;

private:
    std::mutex mutex_;
    cv::Mat history_;  // float32; 0 where a pixel has no history
};

// Speckle removal, then temporal smoothing; both off.
FilterChain default_filter_chain();

}  // namespace zavo::pipeline
