#pragma once
// Glue of the neural backend modules: configuration from a variant, catalogues, tensors and
// blobs, and the bindings every neural backend shares.
#include <pybind11/pybind11.h>

#include <opencv2/core.hpp>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "common/args.hpp"
#include "inference/_glue/backend_glue.hpp"
#include "zavo/inference/blob.hpp"
#include "zavo/inference/crestereo.hpp"
#include "zavo/inference/neural.hpp"
#include "zavo/inference/neural_catalogue.hpp"

// A neural backend's variant: an InferenceVariant of its variants(), its slug, or None for the first.
ZAVO_TYPED_OBJECT(NeuralVariantArg, "zavo_camera_sdk.inference.base.InferenceVariant | str | None")

namespace zavo::pyglue::inference {

namespace py = pybind11;

inline constexpr const char* kNeuralBasesModule = "zavo_camera_sdk.inference._neural_bases";

// prepare_backend_module for a neural backend module: also imports the calibration and neural
// bases.
py::object prepare_neural_module();

// The module's _BLOB_MEAN and _BLOB_SCALE, for a backend whose blobs are normalised with them.
void set_blob_constants(py::module_& m, const std::array<double, 4>& mean, const std::array<double, 4>& scale);

// The NeuralConfig of class `cls` for `variant` (None: the first of its catalogue; a variant slug;
// or an InferenceVariant record) and the engine choice.
zavo::inference::NeuralConfig neural_config_from_python(py::handle cls, py::object variant, py::object engine,
                                                        py::object device);

// The selector metadata of a neural variant (frames per second as ints).
py::dict neural_meta_to_python(const zavo::inference::SelectorMeta& meta);

// A tuple of fresh InferenceVariant records with their ModelFile records.
py::tuple neural_variants_to_python(const std::vector<zavo::inference::NeuralVariant>& variants);

// A model output (any array-like) as a tensor that views the array and keeps it alive.
zavo::inference::Tensor tensor_from_python(py::handle obj);

// The blobs as a tuple of float32 NCHW arrays (views that keep the blobs alive).
py::tuple blobs_to_python(const std::vector<cv::Mat>& blobs);

// An N-D array copied into an owned Mat of the same shape and element type.
cv::Mat ndarray_to_mat(py::handle obj);

py::object blob_params_to_python(const zavo::inference::BlobParams& params);

// (n, (H, W)) of a CREStereo rung.
py::tuple rung_to_python(const zavo::inference::CreStereoRung& rung);

// A tuple of (n, (H, W)), in rung order.
py::tuple rungs_to_python(const std::vector<zavo::inference::CreStereoRung>& rungs);

// (a, b, c, d) of a 4-component scalar.
py::tuple scalar_to_python(const cv::Scalar& s);

// Binds the members common to every concrete neural backend: the constructor from a variant (the
// class's trampoline under a Python subclass), variants() and the class attributes.
template <class Backend, class PyClass>
void bind_neural_backend_members(PyClass& cls, const char* family_label) {
    using Trampoline = typename PyClass::type_alias;
    auto make = [](auto* built) {
        built->init_extra_state();
        return built;
    };
    auto config = [](NeuralVariantArg variant, StrArg engine, OptionalStr device) {
        return neural_config_from_python(py::type::of<Backend>(), std::move(variant), std::move(engine), std::move(device));
    };
    cls.def(py::init(
                [=](NeuralVariantArg variant, StrArg engine, OptionalStr device) {
                    return make(new Backend(config(std::move(variant), std::move(engine), std::move(device))));
                },
                [=](NeuralVariantArg variant, StrArg engine, OptionalStr device) {
                    return make(new Trampoline(config(std::move(variant), std::move(engine), std::move(device))));
                }),
            py::arg("variant") = py::none(), py::kw_only(), py::arg("engine") = "onnx", py::arg("device") = py::none(),
            "variant: an InferenceVariant of variants(), its slug, or None for the first. engine: \"onnx\" (ONNX "
            "Runtime; device an execution-provider slug, default \"cpu\") or \"openvino\" (device an OpenVINO device, "
            "default \"CPU\"). Loads nothing: warmup() builds the engine.")
        .def_static(
            "variants", [] { return neural_variants_to_python(Backend::variants()); },
            "The variant catalogue, in catalogue order.");
    cls.attr("LABEL") = family_label;
}

}  // namespace zavo::pyglue::inference
