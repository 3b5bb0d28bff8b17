// zavo_camera_sdk.inference.base: the depth-backend bases, InferenceVariant and ModelFile.
#include <pybind11/pybind11.h>

#include "common/args.hpp"
#include "common/base_init.hpp"
#include "common/controls_glue.hpp"
#include "common/glue.hpp"
#include "common/ndarray.hpp"
#include "engines/_glue/engine_args.hpp"
#include "engines/_glue/future_glue.hpp"
#include "inference/_glue/backend_glue.hpp"
#include "inference/_glue/depth_inference_trampoline.hpp"
#include "inference/_glue/matcher_view.hpp"
#include "zavo/inference/classic_stereo.hpp"
#include "zavo/inference/depth_inference.hpp"

// Builds the Python side of the depth-backend root: two record classes made with dataclasses, the
// root class that takes canvases in and gives float32 maps out, and the block-matcher family
// derived from it. Calls follow one pattern: arguments are converted while the GIL is held, the
// backend runs without it, and the result is wrapped once it is held again. Module initialisation
// imports the modules it builds on, then binds the records, the root and the classic family in
// that order. The neural families are resolved later through a module-level __getattr__, which
// avoids an import cycle.
ZAVO_TYPED_OBJECT(CanvasArg, "numpy.ndarray")  // read by canvas_from_python
ZAVO_TYPED_OBJECT(CanvasLayoutArg, "zavo_camera_sdk.calibration.base.CanvasLayout")  // read by layout_from_python
ZAVO_TYPED_OBJECT(NeuralBaseClass, "type[zavo_camera_sdk.inference.base.DepthInferenceBase]")

namespace py = pybind11;
using zavo::ControlOwner;
using zavo::calibration::CanvasLayout;
using zavo::inference::ClassicStereoInferenceBase;
using zavo::inference::DepthInferenceBase;
using namespace zavo::pyglue;
using namespace zavo::pyglue::inference;
using zavo::pyglue::engines::python_to_any;

namespace {

// Each field is a (name, type) tuple, or (name, type, field) when it has a default. The resulting
// class takes keywords only and refuses attribute assignment, though a dict held in a field can
// still be changed in place.
py::object make_record(const char* name, py::list fields, const char* doc) {
    py::object cls = call_python_with(module_attr("dataclasses", "make_dataclass"), py::make_tuple(name, fields),
                                      py::dict(py::arg("frozen") = true, py::arg("kw_only") = true, py::arg("slots") = true));
    // make_dataclass() cannot know which module the class belongs to, so it is set here; repr and
    // pickling by reference depend on this name matching where the class is found.
    cls.attr("__module__") = "zavo_camera_sdk.inference.base";
    cls.attr("__doc__") = doc;
    return cls;
}

void bind_records(py::module_& m) {
    // Python's own type objects serve as the annotations, so the records look like dataclasses
    // written in Python.
    py::object field = module_attr("dataclasses", "field");
    py::object str = module_attr("builtins", "str");
    py::object dict = module_attr("builtins", "dict");
    py::object tuple = module_attr("builtins", "tuple");
    // dataclasses.field() accepts keywords only, hence the empty positional tuple.
    auto field_with = [&](const py::dict& kwargs) { return call_python_with(field, py::tuple(), kwargs); };
    py::list variant_fields;
    variant_fields.append(py::make_tuple("slug", str));
    variant_fields.append(py::make_tuple("label", str));
    // Dataclasses reject a dict as a plain default, and sharing one would let records affect each
    // other; the factory gives each record a new dict.
    variant_fields.append(py::make_tuple("inference_kwargs", dict,
                                         field_with(py::dict(py::arg("default_factory") = dict))));
    // An empty tuple cannot be modified, so one shared default is enough and no factory is needed.
    variant_fields.append(
        py::make_tuple("files_to_download", tuple, field_with(py::dict(py::arg("default") = py::tuple()))));
    variant_fields.append(py::make_tuple("configurations", dict,
                                         field_with(py::dict(py::arg("default_factory") = dict))));
    m.attr("InferenceVariant") = make_record(
        "InferenceVariant", variant_fields,
        "One rung of a backend's catalogue, built by keyword: slug, label, inference_kwargs (constructor "
        "keywords), files_to_download (ModelFile records) and configurations (\"input_size\", \"selector_meta\", ...).");

    py::list file_fields;
    file_fields.append(py::make_tuple("slug", str));
    file_fields.append(py::make_tuple("filename", str));
    // Subscripting typing.Optional with str builds the annotation Optional[str]. The default of
    // None marks a file that is used as it is, not taken out of an archive.
    file_fields.append(py::make_tuple("archive_member", module_attr("typing", "Optional")[str], field_with(py::dict(py::arg("default") = py::none()))));
    m.attr("ModelFile") = make_record("ModelFile", file_fields,
                                      "One downloadable model file of a variant: slug, filename and, for a file "
                                      "inside an archive, archive_member.");
}

// Binds the root with a trampoline, so Python classes can derive from it directly. The docstrings
// state the contract that backends share, while the class attributes at the end are defaults for
// them to replace.
void bind_depth_inference_base(py::module_& m) {
    py::class_<DepthInferenceBase, ControlOwner, DepthInferenceTrampoline, py::smart_holder> cls(
        m, "DepthInferenceBase", py::metaclass(make_stateless_base_metaclass("DepthInferenceMeta", "zavo_camera_sdk.inference.base")),
        "Root of every depth backend: a ControlOwner with a slug, a label, an input size, a variant catalogue, "
        "warmup(), submit(canvas_l, canvas_r) returning an EventFuture, postprocess(raw_output, canvas_layout), "
        "set_intrinsics(fx=, fy=, cx=, cy=), abort() and shutdown(abandon=).");
    cls.def(py::init<>())
        .def_property_readonly(
            "input_size", [](const DepthInferenceBase& self) { return canvas_size_to_python(self.input_size()); },
            "The (H, W) canvas size the backend consumes: height first, while Calibration.compute_canvas_remap "
            "takes (canvas_w, canvas_h), width first.")
        .def_property_readonly("label", &DepthInferenceBase::label, "The instance's display name.")
        .def_static("variants", []() { return py::tuple(); }, "The backend's catalogue of InferenceVariant records.")
        .def("warmup", zavo::pyglue::releasing_gil(&DepthInferenceBase::warmup),
             "Heavy loading (model files, engine); nothing for backends that need none.")
        .def(
            "submit",
            [](DepthInferenceBase& self, const CanvasArg& canvas_l, const OptionalArray& canvas_r) {
                // Both canvases are converted before the GIL is dropped, because the conversion
                // reads Python objects.
                cv::Mat left = canvas_from_python(canvas_l, "left");
                cv::Mat right = canvas_from_python(canvas_r, "right");
                // the arrays stay alive in the arguments
                return without_gil([&] { return self.submit(left, right); });
            },
            py::arg("canvas_l"), py::arg("canvas_r"),
            "Hands one canvas pair (8-bit BGR, canvas_r None for a mono source) to the backend; returns an "
            "EventFuture.")
        .def(
            "postprocess",
            [](DepthInferenceBase& self, py::object raw_output, const CanvasLayoutArg& canvas_layout) {
                // An array travels to the backend as a Mat inside std::any and anything else
                // through python_to_any(). The neural base binds its own postprocess, which makes
                // a Tensor instead.
                std::any raw = py::isinstance<py::array>(raw_output)
                                   ? std::any(array_to_mat(py::reinterpret_borrow<py::array>(raw_output)))
                                   : python_to_any(raw_output);
                // Converted up front, so the backend receives a plain C++ layout and needs no
                // Python object while the GIL is released.
                const CanvasLayout layout = layout_from_python(canvas_layout);
                const cv::Mat out = without_gil([&] { return self.postprocess(raw, layout); });
                // Gives an empty result its rows and columns as the array's shape, so a 0 by 320
                // map arrives as (0, 320) with dtype float32.
                if (out.empty())
                    return py::array(py::dtype::of<float>(), std::vector<py::ssize_t>{out.rows, out.cols});
                return py::reinterpret_borrow<py::array>(mat_to_array(out));
            },
            py::arg("raw_output"), py::arg("canvas_layout"),
            "The float32 map of the layout's valid region (disparity in canvas pixels, or depth in metres).")
        .def("set_intrinsics", &set_intrinsics<DepthInferenceBase>, py::arg("fx"), py::arg("fy"), py::arg("cx"),
             py::arg("cy"),
             "Focal lengths and principal point of the left canvas in pixels.")
        .def("abort", zavo::pyglue::releasing_gil(&DepthInferenceBase::abort),
             "Makes submitted work complete promptly.")
        .def("shutdown", &zavo::pyglue::shutdown_releasing_gil<DepthInferenceBase>, py::arg("abandon") = false,
             "Releases the backend without waiting for queued work when abandon is true.");
    // Class-level defaults, so reading them works on any subclass; the neural families, for
    // example, set NEURAL to True on their own classes.
    cls.attr("SLUG") = "";
    cls.attr("LABEL") = "";
    cls.attr("NEURAL") = false;
    cls.attr("ARCHITECTURE_FAMILY") = "";
}

// Binds no constructor and no trampoline: instances come from concrete C++ backends, and the
// methods bound here give access to their current matcher.
void bind_classic_base(py::module_& m) {
    // The view types are registered first, so they exist before the _matcher property can hand one
    // out.
    bind_matcher_views(m);
    py::class_<ClassicStereoInferenceBase, DepthInferenceBase, py::smart_holder>(
        m, "ClassicStereoInferenceBase",
        "Family base of the OpenCV block matchers: submit copies the pair and returns a future that the "
        "backend's own matcher thread completes, matching with the controls in effect at submit; abort() and "
        "shutdown() complete pending futures with AbortedInference until the next warmup(); postprocess turns the 16-bit fixed-point output into float32 disparity in "
        "canvas pixels cropped to the layout, with unmatched pixels at -1.0; a control write rebuilds the matcher.")
        .def("_rebuild_matcher", &ClassicStereoInferenceBase::rebuild_matcher,
             "Builds a new matcher from the live control values.")
        .def_property_readonly("_matcher", &matcher_view,
                               "A read-only view of the current OpenCV matcher (its get... methods); a control "
                               "write replaces the matcher, so read it again after one.")
        .def_property_readonly("_canvas_h", [](const ClassicStereoInferenceBase& self) { return self.input_size().height; })
        .def_property_readonly("_canvas_w", [](const ClassicStereoInferenceBase& self) { return self.input_size().width; });
}

}  // namespace

ZAVO_MODULE(base, m) {
    m.doc() = "Depth-backend bases, InferenceVariant and ModelFile.";
    m.attr("__all__") = py::make_tuple("ClassicStereoInferenceBase", "DepthInferenceBase", "InferenceVariant",
                                       "ModelFile");
    // These imports precede the bindings because pybind11 needs a base class such as ControlOwner
    // to be registered before a class that derives from it.
    py::module_::import("zavo_camera_sdk._controls");
    py::module_::import("zavo_camera_sdk.engines.base");
    py::module_::import(kCalibrationBaseModule);
    bind_records(m);
    // Has to run before bind_classic_base(), whose class names DepthInferenceBase as its base.
    bind_depth_inference_base(m);
    bind_classic_base(m);
    // The neural family bases live in a module of their own, loaded on first use of their names
    // (after this module is complete, so that module can derive from DepthInferenceBase).
    m.def(
        "__getattr__",
        [](const std::string& name) -> NeuralBaseClass {
            // Python calls a module's __getattr__ only for names that normal lookup does not find.
            // The class is not stored in this module, so later accesses come through here again,
            // but the module import behind them is done once.
            if (name == "NeuralStereoInferenceBase" || name == "NeuralMonoInferenceBase")
                return NeuralBaseClass(
                    module_attr("zavo_camera_sdk.inference._neural_bases", name.c_str()));
            // It has to be an AttributeError: hasattr() then answers False, and a "from ...
            // import" of an unknown name fails with the usual ImportError.
            throw py::attribute_error("module 'zavo_camera_sdk.inference.base' has no attribute '" + name + "'");
        },
        py::arg("name"));
}
