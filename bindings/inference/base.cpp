// zavo_camera_sdk.inference.base: the depth-backend bases, InferenceVariant and ModelFile.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include <opencv2/imgproc.hpp>

#include "common/controls_glue.hpp"
#include "common/glue.hpp"
#include "common/ndarray.hpp"
#include "engines/future_glue.hpp"
#include "inference/backend_glue.hpp"
#include "zavo/inference/classic_stereo.hpp"
#include "zavo/inference/depth_inference.hpp"
#include "zavo/common/thread.hpp"

namespace py = pybind11;
using zavo::ControlOwner;
using zavo::calibration::CanvasLayout;
using zavo::engines::EventFuture;
using zavo::inference::CanvasSize;
using zavo::inference::ClassicStereoInferenceBase;
using zavo::inference::DepthInferenceBase;
using namespace zavo::pyglue;

namespace {

// A Python subclass of DepthInferenceBase seen from the core: its overrides run with the GIL
// taken for the call only.
class PyDepthInference : public ControlOwnerTrampoline<DepthInferenceBase> {
public:
    std::string label() const override {
        py::gil_scoped_acquire gil;
        if (auto value = attribute_override("label")) return value->cast<std::string>();
        if (!self()) return "DepthInferenceBase";
        py::handle cls = py::type::handle_of(self());
        py::object family = py::getattr(cls, "LABEL", py::none());
        if (py::isinstance<py::str>(family) && !family.cast<std::string>().empty()) return family.cast<std::string>();
        return cls.attr("__name__").cast<std::string>();
    }

    CanvasSize input_size() const override {
        py::gil_scoped_acquire gil;
        auto value = attribute_override("input_size");
        if (!value) throw zavo::NotImplementedError("DepthInferenceBase subclasses define input_size");
        py::sequence size = py::reinterpret_borrow<py::sequence>(*value);
        if (py::len(size) != 2)
            throw zavo::ValueError("input_size must be (H, W); got " + py::repr(*value).cast<std::string>());
        return {size[0].cast<int>(), size[1].cast<int>()};
    }

    bool neural() const override {
        py::gil_scoped_acquire gil;
        if (!self()) return false;
        return py::bool_(py::getattr(py::type::handle_of(self()), "NEURAL", py::bool_(false)));
    }

    void warmup() override { PYBIND11_OVERRIDE(void, DepthInferenceBase, warmup, ); }

    std::shared_ptr<EventFuture> submit(const cv::Mat& canvas_l, const cv::Mat& canvas_r) override {
        py::gil_scoped_acquire gil;
        py::function override = py::get_override(static_cast<const DepthInferenceBase*>(this), "submit");
        if (!override) throw zavo::NotImplementedError("DepthInferenceBase subclasses implement submit(canvas_l, canvas_r)");
        // Copies: the core refills its canvas buffers on the next frame, while a Python backend may
        // keep the arrays until its future completes.
        return future_from_python(override(mat_to_array(canvas_l.clone()), mat_to_array(canvas_r.clone())), "submit()");
    }

    cv::Mat postprocess(const std::any& raw_output, const CanvasLayout& layout) override {
        py::gil_scoped_acquire gil;
        py::function override = py::get_override(static_cast<const DepthInferenceBase*>(this), "postprocess");
        if (!override)
            throw zavo::NotImplementedError("DepthInferenceBase subclasses implement postprocess(raw_output, canvas_layout)");
        py::object result = override(any_to_python(raw_output), layout_to_python(layout));
        if (!py::isinstance<py::array>(result))
            throw zavo::TypeError("postprocess() must return a 2-D float32 array; got " +
                                  py::type::handle_of(result).attr("__name__").cast<std::string>());
        return array_to_mat(py::reinterpret_borrow<py::array>(result)).clone();  // owned beyond the array
    }

    void set_intrinsics(double fx, double fy, double cx, double cy) override {
        py::gil_scoped_acquire gil;
        if (py::function override = py::get_override(static_cast<const DepthInferenceBase*>(this), "set_intrinsics"))
            override(py::arg("fx") = fx, py::arg("fy") = fy, py::arg("cx") = cx, py::arg("cy") = cy);
    }

    void abort() override { PYBIND11_OVERRIDE(void, DepthInferenceBase, abort, ); }

    void shutdown(bool abandon) override {
        py::gil_scoped_acquire gil;
        if (py::function override = py::get_override(static_cast<const DepthInferenceBase*>(this), "shutdown"))
            override(py::arg("abandon") = abandon);
    }

private:
    py::handle self() const {
        return py::detail::get_object_handle(static_cast<const DepthInferenceBase*>(this),
                                             py::detail::get_type_info(typeid(DepthInferenceBase)));
    }

    // The value of a property or attribute that the Python class defines in place of the base's.
    std::optional<py::object> attribute_override(const char* name) const {
        py::handle obj = self();
        if (!obj) return std::nullopt;
        py::object base_attr = py::type::of<DepthInferenceBase>().attr("__dict__")[name];
        py::object found = py::getattr(py::type::handle_of(obj), name, py::none());
        if (found.is(base_attr)) return std::nullopt;
        return obj.attr(name);
    }
};

// Metaclass of DepthInferenceBase: a Python subclass whose __init__ never calls the base's still
// gets a working instance (the base's default constructor runs after its __init__), where
// pybind11 would refuse the object.
extern "C" PyObject* backend_meta_call(PyObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* self = PyType_Type.tp_call(type, args, kwargs);
    if (self == nullptr) return nullptr;
    try {
        py::detail::values_and_holders parts(self);
        for (const auto& part : parts) {
            if (part.holder_constructed() || parts.is_redundant_value_and_holder(part)) continue;
            py::handle(reinterpret_cast<PyObject*>(part.type->type)).attr("__init__")(py::handle(self));
        }
    } catch (py::error_already_set& e) {
        Py_DECREF(self);
        e.restore();
        return nullptr;
    } catch (...) {
        Py_DECREF(self);
        py::detail::try_translate_exceptions();
        return nullptr;
    }
    return self;
}

py::object make_backend_metaclass() {
    py::handle pybind_meta(reinterpret_cast<PyObject*>(py::detail::get_internals().default_metaclass));
    py::object meta = py::handle(reinterpret_cast<PyObject*>(&PyType_Type))(
        "DepthInferenceMeta", py::make_tuple(pybind_meta), py::dict(py::arg("__module__") = "zavo_camera_sdk.inference.base"));
    reinterpret_cast<PyTypeObject*>(meta.ptr())->tp_call = &backend_meta_call;
    PyType_Modified(reinterpret_cast<PyTypeObject*>(meta.ptr()));
    return meta;
}

py::object make_record(const char* name, py::list fields, const char* doc) {
    py::object dataclasses = py::module_::import("dataclasses");
    py::object cls = dataclasses.attr("make_dataclass")(name, fields, py::arg("frozen") = true,
                                                        py::arg("kw_only") = true, py::arg("slots") = true);
    cls.attr("__module__") = "zavo_camera_sdk.inference.base";
    cls.attr("__doc__") = doc;
    return cls;
}

void bind_records(py::module_& m) {
    py::object dataclasses = py::module_::import("dataclasses");
    py::object builtins = py::module_::import("builtins");
    py::object field = dataclasses.attr("field");
    py::list variant_fields;
    variant_fields.append(py::make_tuple("slug", builtins.attr("str")));
    variant_fields.append(py::make_tuple("label", builtins.attr("str")));
    variant_fields.append(py::make_tuple("inference_kwargs", builtins.attr("dict"),
                                         field(py::arg("default_factory") = builtins.attr("dict"))));
    variant_fields.append(py::make_tuple("files_to_download", builtins.attr("tuple"), field(py::arg("default") = py::tuple())));
    variant_fields.append(py::make_tuple("configurations", builtins.attr("dict"),
                                         field(py::arg("default_factory") = builtins.attr("dict"))));
    m.attr("InferenceVariant") = make_record(
        "InferenceVariant", variant_fields,
        "One rung of a backend's catalogue, built by keyword: slug, label, inference_kwargs (constructor "
        "keywords), files_to_download (ModelFile records) and configurations (\"input_size\", \"selector_meta\", ...).");

    py::list file_fields;
    file_fields.append(py::make_tuple("slug", builtins.attr("str")));
    file_fields.append(py::make_tuple("filename", builtins.attr("str")));
    file_fields.append(py::make_tuple("archive_member", py::module_::import("typing").attr("Optional")[builtins.attr("str")], field(py::arg("default") = py::none())));
    m.attr("ModelFile") = make_record("ModelFile", file_fields,
                                      "One downloadable model file of a variant: slug, filename and, for a file "
                                      "inside an archive, archive_member.");
}

void bind_depth_inference_base(py::module_& m) {
    py::class_<DepthInferenceBase, ControlOwner, PyDepthInference, py::smart_holder> cls(
        m, "DepthInferenceBase", py::metaclass(make_backend_metaclass()),
        "Root of every depth backend: a ControlOwner with a slug, a label, an input size, a variant catalogue, "
        "warmup(), submit(canvas_l, canvas_r) returning an EventFuture, postprocess(raw_output, canvas_layout), "
        "set_intrinsics(fx=, fy=, cx=, cy=), abort() and shutdown(abandon=).");
    cls.def(py::init<>())
        .def_property_readonly(
            "input_size", [](const DepthInferenceBase& self) { return canvas_size_to_python(self.input_size()); },
            "The (H, W) canvas size the backend consumes.")
        .def_property_readonly("label", &DepthInferenceBase::label, "The instance's display name.")
        .def_static("variants", []() { return py::tuple(); }, "The backend's catalogue of InferenceVariant records.")
        .def("warmup", &DepthInferenceBase::warmup, py::call_guard<py::gil_scoped_release>(),
             "Heavy loading (model files, engine); nothing for backends that need none.")
        .def(
            "submit",
            [](DepthInferenceBase& self, py::object canvas_l, py::object canvas_r) {
                cv::Mat left = canvas_from_python(canvas_l, "left");
                cv::Mat right = canvas_from_python(canvas_r, "right");
                py::gil_scoped_release release;  // the arrays stay alive in the arguments
                return self.submit(left, right);
            },
            py::arg("canvas_l"), py::arg("canvas_r"),
            "Hands one canvas pair (8-bit BGR, canvas_r None for a mono source) to the backend; returns an "
            "EventFuture.")
        .def(
            "postprocess",
            [](DepthInferenceBase& self, py::object raw_output, py::object canvas_layout) {
                std::any raw = py::isinstance<py::array>(raw_output)
                                   ? std::any(array_to_mat(py::reinterpret_borrow<py::array>(raw_output)))
                                   : python_to_any(raw_output);
                const CanvasLayout layout = layout_from_python(canvas_layout);
                cv::Mat out;
                {
                    py::gil_scoped_release release;
                    out = self.postprocess(raw, layout);
                }
                if (out.empty())
                    return py::array(py::dtype::of<float>(), std::vector<py::ssize_t>{out.rows, out.cols});
                return py::reinterpret_borrow<py::array>(mat_to_array(out));
            },
            py::arg("raw_output"), py::arg("canvas_layout"),
            "The float32 map of the layout's valid region (disparity in canvas pixels, or depth in metres).")
        .def("set_intrinsics", &DepthInferenceBase::set_intrinsics, py::arg("fx"), py::arg("fy"), py::arg("cx"),
             py::arg("cy"), py::call_guard<py::gil_scoped_release>(),
             "Focal lengths and principal point of the left canvas in pixels.")
        .def("abort", &DepthInferenceBase::abort, py::call_guard<py::gil_scoped_release>(),
             "Makes submitted work complete promptly.")
        .def("shutdown", &DepthInferenceBase::shutdown, py::arg("abandon") = false,
             py::call_guard<py::gil_scoped_release>(),
             "Releases the backend without waiting for queued work when abandon is true.");
    cls.attr("SLUG") = "";
    cls.attr("LABEL") = "";
    cls.attr("NEURAL") = false;
    cls.attr("ARCHITECTURE_FAMILY") = "";
}

// Read-only views of the current OpenCV matcher, with OpenCV's getter names.
struct SgbmMatcherView {
    cv::Ptr<cv::StereoSGBM> matcher;
};
struct BmMatcherView {
    cv::Ptr<cv::StereoBM> matcher;
};

template <class View, class Class>
void bind_common_getters(Class& cls) {
    cls.def("getMinDisparity", [](const View& v) { return v.matcher->getMinDisparity(); })
        .def("getNumDisparities", [](const View& v) { return v.matcher->getNumDisparities(); })
        .def("getBlockSize", [](const View& v) { return v.matcher->getBlockSize(); })
        .def("getDisp12MaxDiff", [](const View& v) { return v.matcher->getDisp12MaxDiff(); })
        .def("getSpeckleWindowSize", [](const View& v) { return v.matcher->getSpeckleWindowSize(); })
        .def("getSpeckleRange", [](const View& v) { return v.matcher->getSpeckleRange(); })
        .def("getPreFilterCap", [](const View& v) { return v.matcher->getPreFilterCap(); })
        .def("getUniquenessRatio", [](const View& v) { return v.matcher->getUniquenessRatio(); });
}

void bind_matcher_views(py::module_& m) {
    py::class_<SgbmMatcherView> sgbm(m, "_StereoSGBMView", "The parameters of a backend's current SGBM matcher.");
    bind_common_getters<SgbmMatcherView>(sgbm);
    sgbm.def("getP1", [](const SgbmMatcherView& v) { return v.matcher->getP1(); })
        .def("getP2", [](const SgbmMatcherView& v) { return v.matcher->getP2(); })
        .def("getMode", [](const SgbmMatcherView& v) { return v.matcher->getMode(); });
    py::class_<BmMatcherView> bm(m, "_StereoBMView", "The parameters of a backend's current block matcher.");
    bind_common_getters<BmMatcherView>(bm);
    bm.def("getPreFilterType", [](const BmMatcherView& v) { return v.matcher->getPreFilterType(); })
        .def("getPreFilterSize", [](const BmMatcherView& v) { return v.matcher->getPreFilterSize(); })
        .def("getTextureThreshold", [](const BmMatcherView& v) { return v.matcher->getTextureThreshold(); });
}

py::object matcher_view(const ClassicStereoInferenceBase& backend) {
    cv::Ptr<cv::StereoMatcher> current = backend.matcher();
    if (auto sgbm = current.dynamicCast<cv::StereoSGBM>()) return py::cast(SgbmMatcherView{sgbm});
    if (auto bm = current.dynamicCast<cv::StereoBM>()) return py::cast(BmMatcherView{bm});
    return py::none();
}

void bind_classic_base(py::module_& m) {
    bind_matcher_views(m);
    py::class_<ClassicStereoInferenceBase, DepthInferenceBase, py::smart_holder>(
        m, "ClassicStereoInferenceBase",
        "Family base of the OpenCV block matchers: submit matches on the calling thread (GIL released) and "
        "returns a completed future; postprocess turns the 16-bit fixed-point output into float32 disparity in "
        "canvas pixels cropped to the layout, with unmatched pixels at -1.0; a control write rebuilds the matcher.")
        .def("_rebuild_matcher", &ClassicStereoInferenceBase::rebuild_matcher,
             "Builds a new matcher from the live control values.")
        .def_property_readonly("_matcher", &matcher_view,
                               "A read-only view of the current OpenCV matcher (its get... methods); a control "
                               "write replaces the matcher, so read it again after one.")
        .def_property_readonly("_canvas_h", [](const ClassicStereoInferenceBase& self) { return self.input_size().height; })
        .def_property_readonly("_canvas_w", [](const ClassicStereoInferenceBase& self) { return self.input_size().width; });
}

// Drives a backend through the core interface on a kit thread, as the pipeline worker does: the
// members run with the GIL released, and a Python subclass is reached through its trampoline.
py::tuple drive_from_kit_thread(DepthInferenceBase& backend, py::object canvas_l, py::object canvas_r,
                                py::object canvas_layout) {
    const cv::Mat left = canvas_from_python(canvas_l, "left");
    const cv::Mat right = canvas_from_python(canvas_r, "right");
    const CanvasLayout layout = layout_from_python(canvas_layout);
    std::string label;
    CanvasSize size;
    cv::Mat out;
    std::exception_ptr error;
    {
        py::gil_scoped_release release;
        auto thread = zavo::start_thread("zavo-test-backend", [&] {
            try {
                backend.warmup();
                label = backend.label();
                size = backend.input_size();
                backend.set_intrinsics(500.0, 500.0, 320.0, 180.0);
                auto future = backend.submit(left, right);
                future->wait(std::chrono::seconds(10));
                out = backend.postprocess(future->result(), layout);
                backend.abort();
                backend.shutdown(true);
            } catch (...) {
                error = std::current_exception();
            }
        });
        thread->join();
    }
    if (error) std::rethrow_exception(error);
    return py::make_tuple(label, canvas_size_to_python(size), mat_to_array(out));
}

// Benchmark baseline: the OpenCV calls that a classical submit + postprocess make (gray
// conversion, the backend's own matcher, fixed-point conversion and crop), called directly in a
// C++ loop. Returns the seconds per frame.
double bench_direct_opencv(const ClassicStereoInferenceBase& backend, py::array canvas_l, py::array canvas_r,
                           py::object canvas_layout, int frames) {
    const cv::Mat left = array_to_mat(canvas_l);
    const cv::Mat right = array_to_mat(canvas_r);
    const CanvasLayout layout = layout_from_python(canvas_layout);
    cv::Ptr<cv::StereoMatcher> matcher = backend.matcher();
    py::gil_scoped_release release;
    cv::Mat gray_l, gray_r, disparity, out;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
        cv::cvtColor(left, gray_l, cv::COLOR_BGR2GRAY);
        cv::cvtColor(right, gray_r, cv::COLOR_BGR2GRAY);
        matcher->compute(gray_l, gray_r, disparity);
        disparity(zavo::inference::valid_region(layout, disparity.size())).convertTo(out, CV_32F, 1.0 / 16.0);
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    return elapsed.count() / std::max(frames, 1);
}

}  // namespace

PYBIND11_MODULE(base, m) {
    init_module(m);
    m.doc() = "Depth-backend bases, InferenceVariant and ModelFile.";
    py::module_::import("zavo_camera_sdk._controls");
    py::module_::import("zavo_camera_sdk.engines.base");
    py::module_::import(kCalibrationBaseModule);
    bind_records(m);
    bind_depth_inference_base(m);
    bind_classic_base(m);
    m.def("_bench_direct_opencv", &bench_direct_opencv, py::arg("backend"), py::arg("canvas_l"), py::arg("canvas_r"),
          py::arg("canvas_layout"), py::arg("frames"),
          "Benchmark hook: seconds per frame of the backend's OpenCV calls made directly in C++.");
    // The neural family bases live in a module of their own, loaded on first use of their names
    // (after this module is complete, so that module can derive from DepthInferenceBase).
    m.def(
        "__getattr__",
        [](const std::string& name) -> py::object {
            if (name == "NeuralStereoInferenceBase" || name == "NeuralMonoInferenceBase")
                return py::module_::import("zavo_camera_sdk.inference._neural_bases").attr(name.c_str());
            throw py::attribute_error("module 'zavo_camera_sdk.inference.base' has no attribute '" + name + "'");
        },
        py::arg("name"));
    m.def(
        "_bench_set_opencv_threads", [](int threads) { cv::setNumThreads(threads); }, py::arg("threads"),
        "Benchmark hook: OpenCV's worker-thread count for both timed paths (one thread steadies the figures "
        "on a loaded machine).");
    m.def("_drive_from_kit_thread", &drive_from_kit_thread, py::arg("backend"), py::arg("canvas_l"),
          py::arg("canvas_r"), py::arg("canvas_layout"),
          "Test hook: warmup, label, input_size, set_intrinsics, submit, postprocess, abort and shutdown called "
          "through the core on a kit thread; returns (label, input_size, postprocessed map).");
}
