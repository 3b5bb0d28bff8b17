#pragma once
// The trampoline through which the core reaches a Python subclass of DepthInferenceBase.
#include <pybind11/pybind11.h>

#include <any>
#include <memory>
#include <optional>
#include <utility>
#include <string>

#include "common/controls_glue.hpp"
#include "common/gil.hpp"
#include "common/trampoline.hpp"
#include "inference/_glue/backend_glue.hpp"
#include "zavo/inference/depth_inference.hpp"

namespace zavo::pyglue::inference {

namespace py = pybind11;

// The calls into a Python override of a backend member the pipeline calls, with the conversions
// both ways. GIL held.
std::shared_ptr<zavo::engines::EventFuture> call_submit_override(const py::function& override, const cv::Mat& canvas_l,
                                                                 const cv::Mat& canvas_r);
cv::Mat call_postprocess_override(const py::function& override, const std::any& raw_output,
                                  const zavo::calibration::CanvasLayout& layout);
void call_shutdown_override(const py::function& override, bool abandon);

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

// A kit backend (rectify-only, a matcher, a neural network) under a Python subclass: each member
// the pipeline calls runs the subclass's override when it has one, with the GIL taken for the call
// only, else the backend's own code without the GIL. A call back through super() reaches the own code.
template <class Backend>
class BuiltinBackendTrampoline : public Backend, public py::trampoline_self_life_support {
public:
    using Backend::Backend;

    // Properties: a property or attribute the subclass defines in place of the kit's.
    std::string label() const override {
        return attribute_override_or<std::string>(own(), "label", [](py::handle v) { return from_python<std::string>(v); },
                                                  [&] { return Backend::label(); });
    }
    zavo::inference::CanvasSize input_size() const override {
        return attribute_override_or<zavo::inference::CanvasSize>(
            own(), "input_size", [](py::handle v) { return canvas_size_from_python(v, "input_size", /*index_ok=*/true); },
            [&] { return Backend::input_size(); });
    }

    void warmup() override { override_or<void>(own(), "warmup", [&] { Backend::warmup(); }); }

    std::shared_ptr<zavo::engines::EventFuture> submit(const cv::Mat& canvas_l, const cv::Mat& canvas_r) override {
        return overridden<std::shared_ptr<zavo::engines::EventFuture>>(
            "submit", [&](const py::function& fn) { return call_submit_override(fn, canvas_l, canvas_r); },
            [&] { return Backend::submit(canvas_l, canvas_r); });
    }

    cv::Mat postprocess(const std::any& raw_output, const zavo::calibration::CanvasLayout& layout) override {
        return overridden<cv::Mat>(
            "postprocess", [&](const py::function& fn) { return call_postprocess_override(fn, raw_output, layout); },
            [&] { return Backend::postprocess(raw_output, layout); });
    }

    void set_intrinsics(double fx, double fy, double cx, double cy) override {
        overridden<bool>(
            "set_intrinsics", [&](const py::function& fn) { return call_set_intrinsics(fn, fx, fy, cx, cy), true; },
            [&] { return Backend::set_intrinsics(fx, fy, cx, cy), true; });
    }

    void abort() override { override_or<void>(own(), "abort", [&] { Backend::abort(); }); }

    void shutdown(bool abandon) override {
        overridden<bool>(
            "shutdown", [&](const py::function& fn) { return call_shutdown_override(fn, abandon), true; },
            [&] { return Backend::shutdown(abandon), true; });
    }

private:
    const Backend* own() const { return this; }

    // use(override) with the GIL held when the Python class overrides `name`, else fallback()
    // without the GIL.
    template <class R, class Use, class Fallback>
    R overridden(const char* name, Use&& use, Fallback&& fallback) {
        if (interpreter_alive()) {
            std::optional<R> out = with_gil([&]() -> std::optional<R> {
                py::function fn = python_override<Backend>(own(), name);
                if (!fn) return std::nullopt;
                return use(fn);
            });
            if (out) return std::move(*out);
        }
        return fallback();
    }
};

}  // namespace zavo::pyglue::inference
