// zavo_camera_sdk.inference._neural_bases: the neural backend families, NeuralStereoInferenceBase
// and NeuralMonoInferenceBase, re-exported by zavo_camera_sdk.inference.base; the runtime through
// which their core reaches the cache root, the engines and model archives.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/args.hpp"
#include "common/controls_glue.hpp"
#include "common/glue.hpp"
#include "common/ndarray.hpp"
#include "common/trampoline.hpp"
#include "common/gil.hpp"
#include "engines/_glue/future_glue.hpp"
#include "inference/_glue/backend_glue.hpp"
#include "inference/_glue/neural_glue.hpp"
#include "zavo/engines/engine.hpp"
#include "zavo/inference/neural.hpp"

namespace py = pybind11;
using zavo::engines::InferenceEngine;
using zavo::inference::BlobParams;
using zavo::inference::DepthInferenceBase;
using zavo::inference::EngineRequest;
using zavo::inference::NeuralConfig;
using zavo::inference::NeuralInferenceBase;
using zavo::inference::NeuralMonoInferenceBase;
using zavo::inference::NeuralStereoInferenceBase;
using zavo::inference::Tensor;
using namespace zavo::pyglue;
using namespace zavo::pyglue::inference;
using zavo::pyglue::engines::any_to_python;
using zavo::pyglue::engines::kEnginesBaseModule;

namespace {

// How a model archive of one kind is recognised, opened and read: a member is looked up by its
// exact name and used only when it is a regular file (file_test() answers file_when).
struct ArchiveKind {
    // The names here are resolved with module_attr() only when extract_member_with_gil() runs, so
    // the table itself imports nothing.
    const char* module;
    // Module-level function that takes the path and answers whether the file is an archive of this
    // kind.
    const char* is_archive;
    const char* open;
    const char* lookup;  // raises KeyError for a name the archive does not hold
    // For zipfile the question is is_dir() and the wanted answer is false; for tarfile it is
    // isfile() and the wanted answer is true. Comparing the answer with file_when lets one line of
    // code serve both.
    const char* file_test;
    bool file_when;
    // Method of the opened container that turns the looked-up record into a readable stream.
    // tarfile's extractfile() gives None for a directory, so the file test has to come before it.
    const char* read;
};
// Tried in this order, and the first kind whose is_archive test accepts the file is used; a
// further kind needs only a row whose functions take the same arguments.
constexpr ArchiveKind kArchiveKinds[] = {
    {"zipfile", "is_zipfile", "ZipFile", "getinfo", "is_dir", false, "open"},
    {"tarfile", "is_tarfile", "open", "getmember", "isfile", true, "extractfile"},
};

// The core's neural runtime over the host's packages: the cache root, the engine factories of
// `_ENGINES` and the archive readers. Each call takes the GIL by a plain call.
class PythonNeuralRuntime : public zavo::inference::NeuralRuntime {
public:
    // Asks get_cache_dir() on each call and keeps no copy here, so a changed cache directory
    // applies from the next lookup on.
    std::filesystem::path cache_root() override {
        return with_gil([] {
            py::object root = call_python(module_attr("zavo_camera_sdk.cache_dir", "get_cache_dir"));
            return std::filesystem::path(zavo::pyglue::path_arg(root, "get_cache_dir()"));
        });
    }

    // Resolves the factory for request.choice.kind through _ENGINES, calls it with the model path
    // and hands back the shared pointer held for the resulting Python engine.
    std::shared_ptr<InferenceEngine> make_engine(const EngineRequest& request) override {
        return with_gil([&] { return make_engine_with_gil(request); });
    }

    // Returns false when the file is neither kind of archive, holds no such member, or the member
    // is not a regular file. Failures while opening, reading or writing are thrown instead, so a
    // caller can tell "not there" from "went wrong".
    bool extract_member(const std::filesystem::path& archive, const std::string& member,
                        const std::filesystem::path& target) override {
        return with_gil([&] { return extract_member_with_gil(archive, member, target); });
    }

    // Goes by way of Python: the value becomes a Python object first, then a tensor that views its
    // array, so both steps need the GIL.
    Tensor tensor_from_foreign(const std::any& value) override {
        return with_gil([&] { return tensor_from_python(any_to_python(value)); });
    }

private:
    static std::shared_ptr<InferenceEngine> make_engine_with_gil(const EngineRequest& request) {
        // Fetched as a module attribute, not kept as a member, so entries that Python code adds or
        // replaces are the ones used here.
        py::dict engines = module_attr(kNeuralBasesModule, "_ENGINES");
        // Tested before indexing so that an unknown kind gives a ValueError quoting the kind, not
        // a bare KeyError.
        if (!engines.contains(request.choice.kind))
            throw zavo::ValueError("no engine registered for " + py::repr(py::str(request.choice.kind)).cast<std::string>());
        py::object factory = engines[py::str(request.choice.kind)];
        // The text is cut at the first colon: "zavo_camera_sdk.engines.onnx_engine:OnnxEngine"
        // gives the module before it and the attribute OnnxEngine after it. The resolved class
        // stays in the local variable; the dict keeps the string.
        if (py::isinstance<py::str>(factory)) {  // "module:Class", imported at first use
            const std::string spec = factory.cast<std::string>();
            const auto colon = spec.find(':');
            factory = module_attr(spec.substr(0, colon).c_str(), spec.substr(colon + 1).c_str());
        }
        py::object input_shape = py::none();
        // An absent shape or output name is passed as None, so the factory always receives both
        // keywords and has to accept None for them.
        if (request.input_shape) input_shape = py::tuple(py::cast(*request.input_shape));
        py::object output_name = request.output_name ? py::object(py::str(*request.output_name)) : py::none();
        py::object engine;
        // Only the name of the device keyword differs: "ep" for "onnx", "device" for any other
        // kind. A factory registered under a new kind must therefore accept device, input_shape
        // and output_name as keywords.
        if (request.choice.kind == "onnx")
            engine = call_python_with(factory, py::make_tuple(request.model_path),
                                      py::dict(py::arg("ep") = request.choice.device, py::arg("input_shape") = input_shape,
                                               py::arg("output_name") = output_name));
        else
            engine = call_python_with(factory, py::make_tuple(request.model_path),
                                      py::dict(py::arg("device") = request.choice.device,
                                               py::arg("input_shape") = input_shape, py::arg("output_name") = output_name));
        // Starts out empty, so a failed cast and an empty result both end in the TypeError below,
        // which names the type the factory really returned.
        std::shared_ptr<InferenceEngine> held;
        try {
            held = core_ptr<InferenceEngine>(engine);
        } catch (const py::cast_error&) {
        }
        if (!held)
            throw zavo::TypeError("the " + request.choice.kind + " engine factory must return an InferenceEngine; got " +
                                  type_name(engine));
        return held;
    }

    // Works in four steps: find the archive kind, look the member up and check it, copy it to a
    // partial file beside the target, then rename that file onto the target. The target is touched
    // only by the final rename.
    static bool extract_member_with_gil(const std::filesystem::path& archive, const std::string& member,
                                        const std::filesystem::path& target) {
        const std::string archive_path = archive.string();
        // The member is looked up by its exact name and copied to the fixed target: no path taken
        // from the archive is ever used.
        const ArchiveKind* kind = nullptr;
        // Declared outside the try blocks so that the cleanup code further down can still close
        // them.
        py::object container, source;
        for (const auto& candidate : kArchiveKinds) {
            if (from_python<bool>(call_python(module_attr(candidate.module, candidate.is_archive), archive_path))) {
                kind = &candidate;
                container = call_python(module_attr(candidate.module, candidate.open), archive_path);
                break;
            }
        }
        // A file that is no archive at all is an ordinary "no", and nothing has been opened yet
        // that would need closing.
        if (!kind) return false;
        py::object info;
        try {
            info = call_method(container, kind->lookup, member);
        } catch (py::error_already_set& e) {
            // The caught exception object already owns the Python error, so calling close() here
            // runs with a clean error state, and the error can still be examined or rethrown
            // afterwards.
            call_method(container, "close");
            // Both getinfo() and getmember() raise KeyError for a missing name, which is the one
            // error that means "not in this archive". Others, such as a damaged archive met while
            // scanning, go on to the caller.
            if (e.matches(PyExc_KeyError)) return false;
            throw;
        }
        // A zip directory entry answers is_dir() with true where false is wanted, and a tar
        // symbolic link answers isfile() with false where true is wanted; both are turned down
        // here.
        if (from_python<bool>(call_method(info, kind->file_test)) != kind->file_when) {
            call_method(container, "close");
            return false;
        }
        source = call_method(container, kind->read, info);
        // Each extraction writes a file of its own (created exclusively), moved into place whole: a
        // reader sees no file or a complete one, and extractions of one member never share a file.
        static std::atomic<unsigned long long> extraction_count{0};
        // Stays empty until a name has been built, which the cleanup below uses to know whether
        // there can be a file to remove.
        std::string partial;
        py::object out;
        try {
            for (;;) {
                // With target "m.onnx", process 4321 and a first extraction, the name is
                // "m.onnx.part-4321-1". The process id keeps processes apart and the atomic
                // counter keeps threads apart. Staying in the target's directory lets the final
                // step be a rename within one directory.
                partial = target.string() + ".part-" + std::to_string(static_cast<long>(getpid())) + "-" +
                          std::to_string(++extraction_count);
                try {
                    // Mode "xb" creates the file or fails if it exists, so an existing file is
                    // never overwritten; the loop then goes round with the next counter value.
                    out = call_python(module_attr("builtins", "open"), partial, "xb");
                    break;
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_FileExistsError)) throw;  // a leftover of an earlier process
                }
            }
            // Closes the output before the error reaches the outer handler, which removes the
            // partial file.
            try {
                call_python(module_attr("shutil", "copyfileobj"), source, out);
            } catch (...) {
                call_method(out, "close");
                throw;
            }
            // Must come before the rename: closing flushes buffered data, and if that fails the
            // exception skips os.replace(), so a truncated file does not become the target.
            call_method(out, "close");
            call_method(source, "close");
            call_method(container, "close");
            // Replaces an existing target in one step, so when two extractions of the same member
            // finish, the later one simply wins.
            call_python(module_attr("os", "replace"), partial, target.string());
        } catch (...) {
            // These may already have been closed above when the failure came late, for instance
            // from os.replace(); closing a Python file or archive a second time does nothing.
            call_method(source, "close");
            call_method(container, "close");
            // The name may have been chosen without the file being created, for example when the
            // directory is not writable, hence the existence check before removal.
            if (!partial.empty() && from_python<bool>(call_python(module_attr("os.path", "exists"), partial)))
                call_python(module_attr("os", "remove"), partial);
            // Rethrows the original failure, so the caller sees why the extraction stopped and not
            // a plain false.
            throw;
        }
        return true;
    }
};

// A neural family's C++ part under a Python subclass: the subclass's overrides are called with
// the GIL taken for the call only; the family's own code runs without it.
template <class Base>
class NeuralBackendTrampoline : public ControlOwnerTrampoline<Base> {
public:
    using ControlOwnerTrampoline<Base>::ControlOwnerTrampoline;

    // Falls back to the family's own implementation when the Python subclass defines no
    // _init_extra_state.
    void init_extra_state() override {
        override_or<void>(base(), "_init_extra_state", [&] { Base::init_extra_state(); });
    }

    // There is no C++ fallback: a subclass without its own preprocess gets NotImplementedError
    // carrying its label. The whole body holds the GIL, since it handles Python objects from the
    // lookup to the last blob.
    std::vector<cv::Mat> preprocess(const cv::Mat& canvas_l, const cv::Mat& canvas_r) override {
        return with_gil([&] {
            py::function override = python_override<Base>(base(), "preprocess");
            if (!override)
                throw zavo::NotImplementedError(Base::label() + ": neural backends implement preprocess(canvas_l, canvas_r)");
            // Copies: a blob that viewed the canvas would see the next frame's pixels.
            py::object blobs = call_python(override, mat_to_array(canvas_l.clone()), mat_to_array(canvas_r.clone()));
            std::vector<cv::Mat> out;
            // Any iterable of arrays will do, but a bare NCHW array would be split along its first
            // axis, so even a single blob has to come in a tuple or list. Each blob is copied into
            // a Mat of its own and does not depend on the Python array afterwards.
            for (auto blob : parking([&] { return py::list(blobs); })) out.push_back(ndarray_to_mat(blob));
            return out;
        });
    }

    // Python's postprocess is used when the interpreter is alive and the subclass defines one;
    // otherwise control falls through to the family's C++ version, which runs after with_gil() has
    // returned.
    cv::Mat postprocess(const std::any& raw_output, const zavo::calibration::CanvasLayout& layout) override {
        if (interpreter_alive()) {
            // The optional tells "no override" (nullopt) apart from an override that returned an
            // empty map, which is a valid result and must not trigger the fallback.
            std::optional<cv::Mat> out = with_gil([&]() -> std::optional<cv::Mat> {
                py::function override = python_override<Base>(base(), "postprocess");
                if (!override) return std::nullopt;
                py::object raw = py::none();
                // A Tensor is rebuilt as an array with its full shape; any other content goes
                // through the general conversion, so the override gets a Python object either way.
                if (const auto* t = std::any_cast<Tensor>(&raw_output))
                    raw = tensor_to_python(*t);
                else
                    raw = any_to_python(raw_output);
                py::object result = call_python(override, raw, layout_to_python(layout));
                if (!py::isinstance<py::array>(result))
                    throw zavo::TypeError("postprocess() must return a 2-D float32 array; got " + type_name(result));
                // The Mat from array_to_mat() refers to memory owned by the Python array. The
                // clone gives the result its own pixels before the array is released.
                return array_to_mat(py::reinterpret_borrow<py::array>(result)).clone();
            });
            if (out) return std::move(*out);
        }
        return Base::postprocess(raw_output, layout);
    }

    // No Python override is looked up at this level: subclasses customise postprocess() itself, so
    // arriving here means that none was supplied, and the message names the method to write.
    cv::Mat postprocess_tensor(const Tensor&, const zavo::calibration::CanvasLayout&) override {
        throw zavo::NotImplementedError(Base::label() + ": neural backends implement postprocess(raw_output, canvas_layout)");
    }

    // An override replaces the family's version entirely; Base::set_intrinsics() runs only when
    // there is no override or the interpreter is gone.
    void set_intrinsics(double fx, double fy, double cx, double cy) override {
        if (interpreter_alive()) {
            const bool overridden = with_gil([&] {
                py::function override = python_override<Base>(base(), "set_intrinsics");
                if (!override) return false;
                call_set_intrinsics(override, fx, fy, cx, cy);
                return true;
            });
            if (overridden) return;
        }
        Base::set_intrinsics(fx, fy, cx, cy);
    }

private:
    // Gives the override lookups this object under the type registered with pybind11, not as the
    // trampoline class.
    const Base* base() const { return this; }

    // The data is cloned, so the array stays valid after the tensor is gone, and then reshaped:
    // eight values with shape (1, 2, 4) become a 1x2x4 array. A tensor without data, such as shape
    // (0, 6), is made by numpy.zeros so that its shape survives.
    static py::object tensor_to_python(const Tensor& t) {
        if (t.data.empty())
            return call_python_with(module_attr("numpy", "zeros"), py::make_tuple(py::tuple(py::cast(t.shape))),
                                    py::dict(py::arg("dtype") = "float32"));
        py::object flat = mat_to_array(t.data.clone());
        return call_method(flat, "reshape", py::tuple(py::cast(t.shape)));
    }
};

// Names the trampoline as the alias type, so virtual calls from the core can reach methods that a
// Python subclass overrides.
template <class Family>
using FamilyClass = py::class_<Family, NeuralInferenceBase, NeuralBackendTrampoline<Family>, py::smart_holder>;

// __init__(self, variant=None, *, engine="onnx", device=None) of a family base: the catalogue and
// class attributes are those of the Python subclass being built.
template <class Family>
void bind_family_init(FamilyClass<Family>& cls) {
    // Takes two callables: the first builds the C++ object from self, the second runs on the
    // Python object to finish the set-up.
    def_init_for_self<py::object, py::object, py::object>(
        cls,
        [](py::handle self, py::object variant, py::object engine, py::object device) {
            // Uses the type of self, not Family, so a subclass's own catalogue decides which
            // variants are valid. The configuration is made first, so a bad variant fails before
            // an object is allocated.
            const NeuralConfig config = neural_config_from_python(py::type::handle_of(self), std::move(variant),
                                                                  std::move(engine), std::move(device));
            return new NeuralBackendTrampoline<Family>(config);
        },
        [](py::handle self) { call_method(self, "_init_extra_state"); }, py::arg("variant") = py::none(),
        py::kw_only(), py::arg("engine") = "onnx", py::arg("device") = py::none(),
        py::doc("variant: an InferenceVariant of the class's variants(), its slug, or None for the first. engine: "
                "\"onnx\" or \"openvino\"; device: the execution-provider slug (default \"cpu\") or OpenVINO "
                "device (default \"CPU\"). Calls _init_extra_state() once; loads nothing."));
}

// Offers no constructor and only read-only properties, so Python code can inspect the parameters
// but not alter them.
void bind_blob_params(py::module_& m) {
    py::class_<BlobParams>(m, "BlobParams",
                           "Blob parameters of a neural backend: scalefactor and mean (4 components, in the blob's "
                           "channel order), size (width, height; (0, 0) keeps the canvas size), swapRB and ddepth.")
        .def_property_readonly("scalefactor", [](const BlobParams& p) { return scalar_to_python(p.scalefactor); })
        .def_property_readonly("size", [](const BlobParams& p) { return py::make_tuple(p.size.width, p.size.height); })
        .def_property_readonly("mean", [](const BlobParams& p) { return scalar_to_python(p.mean); })
        .def_property_readonly("swapRB", [](const BlobParams& p) { return p.swapRB; })
        .def_property_readonly("ddepth", [](const BlobParams& p) { return p.ddepth; })
        .def("__repr__", [](const BlobParams& p) {
            // Formatting is done by Python's str.format(), so the tuples and the swapRB flag print
            // as Python values, for example swapRB=True.
            return py::str("BlobParams(scalefactor={}, size={}, mean={}, swapRB={}, ddepth={})")
                .format(scalar_to_python(p.scalefactor), py::make_tuple(p.size.width, p.size.height),
                        scalar_to_python(p.mean), p.swapRB, p.ddepth)
                .cast<std::string>();
        });
}

// Binds no constructor, so instances come only from the family classes and backends derived from
// it.
void bind_neural_base(py::module_& m) {
    py::class_<NeuralInferenceBase, DepthInferenceBase, py::smart_holder> cls(
        m, "_NeuralInferenceBase",
        "What both neural families share: the variant, the model file, the engine (built in warmup(), rebuilt "
        "after abort() or shutdown()), submit = preprocess + engine, postprocess of the model output.");
    cls.def(
           "preprocess",
           [](NeuralInferenceBase& self, py::object canvas_l, py::object canvas_r) {
               // The canvases are converted while the GIL is still held; the array arguments stay
               // referenced until the call returns.
               const cv::Mat left = canvas_from_python(canvas_l, "left");
               const cv::Mat right = canvas_from_python(canvas_r, "right");
               // A virtual call: for a Python subclass it lands in the trampoline, which takes the
               // GIL again for itself.
               const auto blobs = without_gil([&] { return self.preprocess(left, right); });
               return blobs_to_python(blobs);
           },
           py::arg("canvas_l"), py::arg("canvas_r"),
           "The model inputs of one canvas pair: a tuple of float32 NCHW arrays in the model's input order.")
        .def(
            "postprocess",
            [](NeuralInferenceBase& self, py::object raw_output, py::object canvas_layout) {
                std::any raw = tensor_from_python(raw_output);
                const auto layout = layout_from_python(canvas_layout);
                // The qualified name switches off virtual dispatch. A Python override that calls
                // super().postprocess() arrives here, and a virtual call would lead back into that
                // same override without end.
                const cv::Mat out = without_gil([&] { return self.NeuralInferenceBase::postprocess(raw, layout); });
                // An empty map gets a fresh array that keeps its two dimensions, so a 0 by 640
                // result is still seen as (0, 640).
                if (out.empty())
                    return py::array(py::dtype::of<float>(), std::vector<py::ssize_t>{out.rows, out.cols});
                return py::reinterpret_borrow<py::array>(mat_to_array(out));
            },
            py::arg("raw_output"), py::arg("canvas_layout"),
            "The model output checked, as float32 and cropped to the layout's valid region (C-contiguous).")
        .def(
            "_init_extra_state", [](NeuralInferenceBase& self) { self.init_extra_state(); },
            "Creates the per-instance preprocessing state; called once by the constructor.")
        .def_property_readonly(
            "_model_path",
            [](const NeuralInferenceBase& self) -> py::object {
                const auto path = self.model_path();
                if (path.empty()) return py::none();
                return call_python(module_attr("pathlib", "Path"), path.string());
            },
            "The local model file found by the last warm-up, or None before one.")
        .def_property_readonly(
            "_model_file_path",
            [](const NeuralInferenceBase& self) {
                // Worked out afresh from the runtime's present cache root, so it can differ from
                // _model_path, which holds what the last warm-up found.
                auto runtime = zavo::inference::neural_runtime();
                const auto path = zavo::inference::model_file_path(runtime->cache_root(), self.config().model_file);
                return call_python(module_attr("pathlib", "Path"), path.string());
            },
            "Where the variant's model file is looked up under the current cache root.")

        .def_property_readonly(
            "_variant_slug", [](const NeuralInferenceBase& self) { return self.config().variant_slug; })
        .def_property_readonly(
            "_engine_kind", [](const NeuralInferenceBase& self) { return self.config().engine.kind; })
        .def_property_readonly(
            "_engine_device", [](const NeuralInferenceBase& self) { return self.config().engine.device; })
        .def_property_readonly("_has_engine", &NeuralInferenceBase::has_engine,
                               "True while a usable (not aborted, not shut down) engine exists.");
    // Hides the False that DepthInferenceBase sets, so code can tell neural backends by the class
    // attribute.
    cls.attr("NEURAL") = true;
}

}  // namespace

ZAVO_MODULE(_neural_bases, m) {
    m.doc() = "The neural backend families NeuralStereoInferenceBase and NeuralMonoInferenceBase.";
    // Both imports come before any class is bound: pybind11 refuses a class whose base type is not
    // yet registered, and _NeuralInferenceBase names DepthInferenceBase as its base.
    py::module_::import(kEnginesBaseModule);
    py::module_::import(kInferenceBaseModule);
    // Installs the runtime for the whole process as a side effect of importing this module; the
    // _model_file_path property reads it back through neural_runtime().
    zavo::inference::set_neural_runtime(std::make_shared<PythonNeuralRuntime>());

    // Engine factories by engine kind, read at each warm-up: a class (or any callable) or
    // "module:Class", imported at first use.
    py::dict engines;
    // Kept as text so that importing this module does not load either engine module;
    // make_engine_with_gil() resolves the entry.
    engines["onnx"] = "zavo_camera_sdk.engines.onnx_engine:OnnxEngine";
    engines["openvino"] = "zavo_camera_sdk.engines.openvino_engine:OpenVINOEngine";
    m.attr("_ENGINES") = engines;

    // The order matters: the two families below derive from the class that bind_neural_base()
    // registers.
    bind_blob_params(m);
    bind_neural_base(m);

    FamilyClass<NeuralStereoInferenceBase> stereo(
        m, "NeuralStereoInferenceBase",
        "Family base of the neural stereo backends: preprocess(canvas_l, canvas_r) gives one blob per model "
        "input, postprocess(raw_output, canvas_layout) the cropped float32 disparity in canvas pixels.");
    // The constructor is bound per family because the trampoline it creates is a template over the
    // family type.
    bind_family_init(stereo);
    stereo.attr("NEURAL") = true;

    FamilyClass<NeuralMonoInferenceBase> mono(
        m, "NeuralMonoInferenceBase",
        "Family base of the monocular depth backends: preprocess takes the left canvas (the right may be None); "
        "postprocess returns metric depth after _apply_depth_affine.");
    bind_family_init(mono);
    mono.def(
            "_apply_depth_affine",
            [](NeuralMonoInferenceBase& self, py::array depth) {
                // The affine step runs on the array's Mat with the GIL held, as nothing here
                // releases it.
                const cv::Mat in = array_to_mat(depth);
                const cv::Mat out = self.apply_depth_affine(in);
                // An unchanged data pointer means that no new map was made, so the caller's own
                // array object is returned without a copy. Otherwise a scale of 2 and a shift of
                // 0.5 turn a depth of 3 into 6.5 in a new array.
                if (out.data == in.data) return depth;
                return py::reinterpret_borrow<py::array>(mat_to_array(out));
            },
            py::arg("depth"), "depth * _depth_scale + _depth_shift as float32 (the same array for the identity).")
        .def_property(
            "_depth_scale", &NeuralMonoInferenceBase::depth_scale,
            [](NeuralMonoInferenceBase& self, double v) { self.set_depth_affine(v, self.depth_shift()); })
        .def_property(
            "_depth_shift", &NeuralMonoInferenceBase::depth_shift,
            [](NeuralMonoInferenceBase& self, double v) { self.set_depth_affine(self.depth_scale(), v); });
    // Set on each family class itself as well as on their shared base.
    mono.attr("NEURAL") = true;
}
