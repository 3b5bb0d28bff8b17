/*
 * Routes the core's virtual calls on a depth backend to the methods and attributes of its Python
 * subclass. A frame goes through submit, which returns a future, and its raw output later goes
 * through postprocess, which yields a float map. A subclass has to supply input_size, submit and
 * postprocess, or NotImplementedError is raised; the other members have a fallback or do nothing.
 * The call_ functions do the argument conversions and also serve the trampoline for built-in
 * backends.
 */
#include "inference/_glue/depth_inference_trampoline.hpp"

#include <pybind11/numpy.h>

#include "common/gil.hpp"
#include "common/ndarray.hpp"
#include "common/trampoline.hpp"
#include "engines/_glue/future_glue.hpp"
#include "inference/_glue/backend_glue.hpp"
#include "zavo/common/errors.hpp"
#include "zavo/inference/neural.hpp"

namespace zavo::pyglue::inference {

using zavo::calibration::CanvasLayout;
using zavo::engines::EventFuture;
using zavo::inference::CanvasSize;
using zavo::pyglue::engines::any_to_python;
using zavo::pyglue::engines::future_from_python;

std::shared_ptr<EventFuture> call_submit_override(const py::function& override, const cv::Mat& canvas_l,
                                                  const cv::Mat& canvas_r) {
    // Copies: the core refills its canvas buffers on the next frame, while a Python backend may
    // keep the arrays until its future completes.
    return future_from_python(call_python(override, mat_to_array(canvas_l.clone()), mat_to_array(canvas_r.clone())),
                              "submit()");
}

cv::Mat call_postprocess_override(const py::function& override, const std::any& raw_output, const CanvasLayout& layout) {
    py::object raw;
    // The pointer form of any_cast gives null for another type instead of throwing, which picks
    // the branch. An empty tensor reaches Python as None; a filled one is cloned, so the array
    // does not depend on the tensor's storage.
    if (const auto* tensor = std::any_cast<zavo::inference::Tensor>(&raw_output))
        raw = tensor->data.empty() ? py::object(py::none()) : mat_to_array(tensor->data.clone());
    else
        raw = any_to_python(raw_output);
    py::object result = call_python(override, raw, layout_to_python(layout));
    // The map is asked for as height, then width, without the padding: valid_w 640 and valid_h 360
    // call for shape (360, 640).
    return float_map_from_python(result, layout.valid_h, layout.valid_w, "postprocess()",
                                 "the canvas's valid-region shape")
        .clone();  // owned beyond the array
}

void call_shutdown_override(const py::function& override, bool abandon) {
    py::dict kwargs;
    kwargs["abandon"] = abandon;
    call_python_with(override, py::tuple(), std::move(kwargs));
}

// Tries a label defined by the subclass, then a non-empty str in the class's LABEL, then the class
// name. A class Foo with LABEL = "" or LABEL = 3 therefore reports "Foo". The fixed text is for
// when no Python object is found.
std::string DepthInferenceTrampoline::label() const {
    return with_gil([&]() -> std::string {
        if (auto value = attribute_override("label")) return from_python<std::string>(*value);
        py::handle self = python_self<Base>(this);
        if (!self) return "DepthInferenceBase";
        py::handle cls = py::type::handle_of(self);
        py::object family = attr_of(cls, "LABEL", py::none());
        if (py::isinstance<py::str>(family) && !family.cast<std::string>().empty()) return family.cast<std::string>();
        return from_python<std::string>(attr_of(cls, "__name__"));
    });
}

CanvasSize DepthInferenceTrampoline::input_size() const {
    return with_gil([&]() -> CanvasSize {
        auto value = attribute_override("input_size");
        if (!value) throw NotImplementedError("DepthInferenceBase subclasses define input_size");
        // canvas_size_from_python would answer a non-sequence such as 480 with TypeError; testing
        // here first makes it a ValueError.
        if (!PySequence_Check(value->ptr()))
            throw ValueError("input_size must be (H, W) of positive ints; got " + repr_of(*value));
        return canvas_size_from_python(*value, "input_size", /*index_ok=*/true);
    });
}

bool DepthInferenceTrampoline::neural() const {
    return with_gil([&] {
        py::handle self = python_self<Base>(this);
        if (!self) return false;
        // Read from the class, so a NEURAL set on the instance has no effect. Any Python truth
        // value works, and a missing attribute means false.
        return truth_of(attr_of(py::type::handle_of(self), "NEURAL", py::bool_(false)));
    });
}

// The qualified Base:: call is not virtual, so the fallback cannot come back into this method.
void DepthInferenceTrampoline::warmup() { override_or<void>(this, "warmup", [&] { Base::warmup(); }); }

std::shared_ptr<EventFuture> DepthInferenceTrampoline::submit(const cv::Mat& canvas_l, const cv::Mat& canvas_r) {
    return with_gil([&] {
        py::function override = python_override<Base>(this, "submit");
        if (!override) throw NotImplementedError("DepthInferenceBase subclasses implement submit(canvas_l, canvas_r)");
        return call_submit_override(override, canvas_l, canvas_r);
    });
}

cv::Mat DepthInferenceTrampoline::postprocess(const std::any& raw_output, const CanvasLayout& layout) {
    return with_gil([&] {
        py::function override = python_override<Base>(this, "postprocess");
        if (!override)
            throw NotImplementedError("DepthInferenceBase subclasses implement postprocess(raw_output, canvas_layout)");
        return call_postprocess_override(override, raw_output, layout);
    });
}

void DepthInferenceTrampoline::set_intrinsics(double fx, double fy, double cx, double cy) {
    with_gil([&] {
        // Without an override the values are dropped; Base::set_intrinsics is not called.
        if (py::function override = python_override<Base>(this, "set_intrinsics"))
            call_set_intrinsics(override, fx, fy, cx, cy);
    });
}

void DepthInferenceTrampoline::abort() { override_or<void>(this, "abort", [&] { Base::abort(); }); }

void DepthInferenceTrampoline::shutdown(bool abandon) {
    with_gil([&] {
        // As with set_intrinsics, no override means nothing is done.
        if (py::function override = python_override<Base>(this, "shutdown")) call_shutdown_override(override, abandon);
    });
}

std::optional<py::object> DepthInferenceTrampoline::attribute_override(const char* name) const {
    py::handle obj = python_self<Base>(this);
    if (!obj) return std::nullopt;
    // Fetched through the class __dict__ to get the property object itself, not a value. `name`
    // must be defined directly on the base, as a missing key raises KeyError.
    py::object base_attr = py::type::of<Base>().attr("__dict__")[name];
    py::object found = attr_of(py::type::handle_of(obj), name, py::none());
    // The same object on the subclass means the attribute is merely inherited. A property or a
    // plain class attribute such as input_size = (480, 640) is a different object and counts as an
    // override.
    if (found.is(base_attr)) return std::nullopt;
    // Read again through the instance, so that a property's getter runs with its self.
    return attr_of(obj, name);

}

}  // namespace zavo::pyglue::inference
