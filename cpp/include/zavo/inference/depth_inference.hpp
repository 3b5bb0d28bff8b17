#pragma once
// The depth-backend interface: one pair of rectified canvases in, a future out; the future's raw
// output becomes a float32 map of the canvas's valid region in postprocess.
#include <opencv2/core.hpp>

#include <any>
#include <memory>
#include <string>
#include <vector>

#include "zavo/calibration/canvas_layout.hpp"
#include "zavo/common/controls.hpp"
#include "zavo/engines/future.hpp"

namespace zavo::inference {

// Canvas size, height first.
struct CanvasSize {
    int height = 0;
    int width = 0;
    bool operator==(const CanvasSize&) const = default;
};

class DepthInferenceBase : public ControlOwner {
public:
    // A backend without descriptors lists no controls.
    const std::vector<ControlSpec>& control_specs() const override;

    // Display name of the instance.
    virtual std::string label() const = 0;
    // The canvas size the backend consumes; answerable right after construction.
    virtual CanvasSize input_size() const = 0;
    virtual bool neural() const { return false; }

    // Heavy loading (model files, engine); nothing for backends that need none.
    virtual void warmup() {}
    // canvas_r is empty for a mono source. Failures of the run reach the caller through the future.
    virtual std::shared_ptr<engines::EventFuture> submit(const cv::Mat& canvas_l, const cv::Mat& canvas_r) = 0;
    // A C-contiguous 2-D float32 map of the layout's valid region.
    virtual cv::Mat postprocess(const std::any& raw_output, const calibration::CanvasLayout& layout) = 0;
    virtual void set_intrinsics(double fx, double fy, double cx, double cy) {}
    virtual void abort() {}
    virtual void shutdown(bool abandon) {}
};

// Rows pad_y..pad_y+valid_h and columns pad_x..pad_x+valid_w of a map, clipped to the map.
cv::Rect valid_region(const calibration::CanvasLayout& layout, cv::Size map_size);

// "(H, W)"
std::string canvas_size_repr(CanvasSize size);
// ValueError "canvas_size must be (H, W) of positive ints; got <repr>" unless both are positive.
void check_canvas_size(CanvasSize size, const std::string& repr);

}  // namespace zavo::inference
