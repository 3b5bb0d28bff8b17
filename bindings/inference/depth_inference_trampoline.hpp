/*
 * Forwards the virtual calls the core makes on a DepthInferenceBase to a Python object, converting
 * arguments and results on the way. Canvases go out through submit as arrays and come back as a
 * future, whose raw result postprocess turns into a float map. What happens without a Python
 * override differs: warmup and abort run the base version, set_intrinsics and shutdown do nothing,
 * and input_size, submit and postprocess throw NotImplementedError. label and neural read class
 * attributes instead.
 */
#pragma once
// The trampoline through which the core reaches a Python subclass of DepthInferenceBase.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "common/controls_glue.hpp"
#include "common/glue.hpp"
#include "common/trampoline.hpp"
#include "common/ndarray.hpp"
#include "engines/future_glue.hpp"
#include "inference/backend_glue.hpp"
#include "zavo/inference/depth_inference.hpp"

namespace zavo::pyglue {

namespace py = pybind11;
using calibration::CanvasLayout;
using engines::EventFuture;
using inference::CanvasSize;
using inference::DepthInferenceBase;

// A Python subclass of DepthInferenceBase seen from the core: its overrides run with the GIL
// taken for the call only.
class DepthInferenceTrampoline : public ControlOwnerTrampoline<DepthInferenceBase> {
public:
    // Tries an overridden label first, then a non-empty str LABEL on the class, then the class
    // name. A subclass Foo with LABEL = "" and no label of its own therefore reports "Foo".
    std::string label() const override {
        return with_gil([&]() -> std::string {
            if (auto value = attribute_override("label")) return value->cast<std::string>();
            py::handle self = python_self<DepthInferenceBase>(this);
            if (!self) return "DepthInferenceBase";
            py::handle cls = py::type::handle_of(self);
            py::object family = py::getattr(cls, "LABEL", py::none());
            if (py::isinstance<py::str>(family) && !family.cast<std::string>().empty()) return family.cast<std::string>();
            return cls.attr("__name__").cast<std::string>();
        });
    }

    CanvasSize input_size() const override {
        return with_gil([&]() -> CanvasSize {
            auto value = attribute_override("input_size");
            if (!value) throw NotImplementedError("DepthInferenceBase subclasses define input_size");
            // Tested before the conversion so that a scalar such as 640 is refused with a message
            // that shows the value.
            if (!PySequence_Check(value->ptr()))
                throw ValueError("input_size must be (H, W) of positive ints; got " + py::repr(*value).cast<std::string>());
            return canvas_size_from_python(*value, "input_size", /*index_ok=*/true);
        });
    }

    bool neural() const override {
        return with_gil([&] {
            py::handle self = python_self<DepthInferenceBase>(this);
            if (!self) return false;
            // NEURAL is looked up on the class, so a value set on the instance has no effect. It
            // counts by its Python truth value, and a class without it is not neural.
            return static_cast<bool>(py::bool_(py::getattr(py::type::handle_of(self), "NEURAL", py::bool_(false))));
        });
    }

    // The fallback names the base explicitly; an unqualified warmup() would dispatch virtually and
    // land in this override again.
    void warmup() override { override_or<void>(this, "warmup", [&] { DepthInferenceBase::warmup(); }); }

    std::shared_ptr<EventFuture> submit(const cv::Mat& canvas_l, const cv::Mat& canvas_r) override {
        return with_gil([&] {
            py::function override = python_override<DepthInferenceBase>(this, "submit");
            if (!override) throw NotImplementedError("DepthInferenceBase subclasses implement submit(canvas_l, canvas_r)");
            // Copies: the core refills its canvas buffers on the next frame, while a Python backend may
            // keep the arrays until its future completes.
            return future_from_python(call_python(override, mat_to_array(canvas_l.clone()), mat_to_array(canvas_r.clone())),
                                      "submit()");
        });
    }

    cv::Mat postprocess(const std::any& raw_output, const CanvasLayout& layout) override {
        return with_gil([&] {
            py::function override = python_override<DepthInferenceBase>(this, "postprocess");
            if (!override)
                throw NotImplementedError("DepthInferenceBase subclasses implement postprocess(raw_output, canvas_layout)");
            py::object result = call_python(override, any_to_python(raw_output), layout_to_python(layout));
            // The expected shape is the layout's valid region, not the canvas: with valid_h 360
            // and valid_w 640 the override has to return a 360 by 640 map.
            return float_map_from_python(result, layout.valid_h, layout.valid_w, "postprocess()",
                                         "the canvas's valid-region shape")
                .clone();  // owned beyond the array
        });
    }

    void set_intrinsics(double fx, double fy, double cx, double cy) override {
        with_gil([&] {
            if (py::function override = python_override<DepthInferenceBase>(this, "set_intrinsics")) {
                // Passed by keyword, so a Python override must name its parameters fx, fy, cx and
                // cy, in whatever order.
                py::dict kwargs;
                kwargs["fx"] = fx;
                kwargs["fy"] = fy;
                kwargs["cx"] = cx;
                kwargs["cy"] = cy;
                call_python_with(override, py::tuple(), std::move(kwargs));
            }
        });
    }

    void abort() override { override_or<void>(this, "abort", [&] { DepthInferenceBase::abort(); }); }

    void shutdown(bool abandon) override {
        with_gil([&] {
            if (py::function override = python_override<DepthInferenceBase>(this, "shutdown")) {
                py::dict kwargs;
                kwargs["abandon"] = abandon;
                call_python_with(override, py::tuple(), std::move(kwargs));
            }
        });
    }

private:
    // The value of a property or attribute that the Python class defines in place of the base's.
    std::optional<py::object> attribute_override(const char* name) const {
        py::handle obj = python_self<DepthInferenceBase>(this);
        if (!obj) return std::nullopt;
        // Read from the base's own __dict__, which yields the property object itself; a name that
        // the base does not define there raises KeyError.
        py::object base_attr = py::type::of<DepthInferenceBase>().attr("__dict__")[name];
        // The lookup goes through the class, so an inherited override counts, while an attribute
        // set on the instance alone leaves the base's object in place and gives nullopt.
        py::object found = py::getattr(py::type::handle_of(obj), name, py::none());
        if (found.is(base_attr)) return std::nullopt;
        // Read from the instance this time, so that a property's getter runs and its value, not
        // the property object, is returned.
        return obj.attr(name);
    }
};

}  // namespace zavo::pyglue
