#pragma once
// The trampoline through which the core reaches a Python subclass of DepthInferenceBase.
#include <pybind11/pybind11.h>

#include <any>
#include <memory>
#include <optional>
#include <string>

#include "common/controls_glue.hpp"
#include "zavo/inference/depth_inference.hpp"

namespace zavo::pyglue::inference {

namespace py = pybind11;

// A Python subclass of DepthInferenceBase seen from the core: its overrides run with the GIL
// taken for the call only.
class DepthInferenceTrampoline : public ControlOwnerTrampoline<zavo::inference::DepthInferenceBase> {
public:
    using Base = zavo::inference::DepthInferenceBase;

    std::string label() const override;
    zavo::inference::CanvasSize input_size() const override;
    bool neural() const override;
    void warmup() override;
    std::shared_ptr<zavo::engines::EventFuture> submit(const cv::Mat& canvas_l, const cv::Mat& canvas_r) override;
    cv::Mat postprocess(const std::any& raw_output, const zavo::calibration::CanvasLayout& layout) override;
    void set_intrinsics(double fx, double fy, double cx, double cy) override;
    void abort() override;
    void shutdown(bool abandon) override;

private:
    // The value of a property or attribute that the Python class defines in place of the base's.
    std::optional<py::object> attribute_override(const char* name) const;
};

}  // namespace zavo::pyglue::inference
