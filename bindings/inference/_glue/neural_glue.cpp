/*
 * Moves the settings and data of neural backends across the Python boundary.
 * neural_config_from_python merges a Python class, a variant and an engine choice into one
 * NeuralConfig, while neural_variants_to_python turns the C++ catalogue into Python records.
 * Arrays come in through tensor_from_python, whose result refers to NumPy memory and keeps it
 * alive; ndarray_to_mat builds on it and copies into a Mat of its own. The other writers turn
 * blobs, scalars and rungs into tuples.
 */
#include "inference/_glue/neural_glue.hpp"

#include <pybind11/numpy.h>

#include <cstring>
#include <variant>

#include "common/args.hpp"
#include "common/glue.hpp"
#include "common/ndarray.hpp"
#include "zavo/common/errors.hpp"

namespace zavo::pyglue::inference {

py::object prepare_neural_module() {
    // pybind11 needs a base class registered before a class derived from it is bound, so these
    // imports must run before the calling module defines its classes.
    py::module_::import(kCalibrationBaseModule);
    py::module_::import(kNeuralBasesModule);
    return prepare_backend_module();
}

void set_blob_constants(py::module_& m, const std::array<double, 4>& mean, const std::array<double, 4>& scale) {
    m.attr("_BLOB_MEAN") = scalar_to_python(cv::Scalar(mean[0], mean[1], mean[2], mean[3]));
    m.attr("_BLOB_SCALE") = scalar_to_python(cv::Scalar(scale[0], scale[1], scale[2], scale[3]));
}

// Works in stages: the variant record, its model file, the input size, the names, then engine and
// device. The first problem met is the one reported, so a bad variant hides a bad engine.
zavo::inference::NeuralConfig neural_config_from_python(py::handle cls, py::object variant, py::object engine,
                                                        py::object device) {
    const std::string cls_name = from_python<std::string>(attr_of(cls, "__name__", py::str("?")));
    py::object record = variant;
    // None takes the first entry of cls.variants() and a str the first entry with that slug. Any
    // other object is taken to be a record and is judged by its attributes further down.
    if (variant.is_none() || py::isinstance<py::str>(variant)) {
        py::list known;
        record = py::none();
        const py::object found = call_method(cls, "variants");
        for (auto item : parking([&] { return py::list(found); })) {
            const py::object slug = attr_of(item, "slug");
            if (variant.is_none() || parking([&] { return slug.equal(variant); })) {
                record = py::reinterpret_borrow<py::object>(item);
                break;
            }
            // Holds the slugs passed over so far. It is complete only when nothing matched, which
            // is the one case where the message prints it.
            known.append(slug);
        }
        if (record.is_none()) {
            if (variant.is_none()) throw ValueError(cls_name + " has no variants to build from");
            throw KeyError("unknown variant " + repr_of(variant) + " of " + cls_name + " — available: " + repr_of(known));
        }
    }
    zavo::inference::NeuralConfig config;
    py::object files, configurations;
    // A wrong object shows itself by a missing attribute: variant=3 fails at the slug lookup and
    // becomes a TypeError naming its type.
    try {
        config.variant_slug = from_python<std::string>(attr_of(record, "slug"));
        files = attr_of(record, "files_to_download");
        configurations = attr_of(record, "configurations");
    } catch (const py::error_already_set&) {
        throw TypeError("variant must be an InferenceVariant, its slug or None; got " + type_name(record));
    } catch (const py::cast_error&) {
        throw TypeError("variant must be an InferenceVariant, its slug or None; got " + type_name(record));
    }
    if (parking([&] { return py::len(files); }) < 1)
        throw ValueError("variant " + py::repr(py::str(config.variant_slug)).cast<std::string>() + " of " + cls_name +
                         " names no model file");
    // Only the first file is used, even if the variant lists more.
    py::object file = item_of(files, 0);
    config.model_file.slug = from_python<std::string>(attr_of(file, "slug"));
    config.model_file.filename = from_python<std::string>(attr_of(file, "filename"));
    // A missing attribute and None are treated alike: the config's archive_member is left
    // untouched.
    py::object member = attr_of(file, "archive_member", py::none());
    if (!member.is_none()) config.model_file.archive_member = from_python<std::string>(member);
    // A size on the class beats the one in the variant: with INPUT_SIZE = (480, 640), a variant's
    // (320, 640) is not even read. Both sizes are read without index_ok, so NumPy integers are
    // refused here.
    py::object pinned = attr_of(cls, "INPUT_SIZE", py::none());
    if (!pinned.is_none()) {
        config.input_size = canvas_size_from_python(pinned, (cls_name + ".INPUT_SIZE").c_str());
        config.pinned_input = true;
    } else {
        py::object size = py::none();
        // The dict test guards the subscript; configurations of another type end in the same
        // ValueError as a missing or None entry.
        if (py::isinstance<py::dict>(configurations) && py::reinterpret_borrow<py::dict>(configurations).contains("input_size"))
            size = configurations["input_size"];
        if (size.is_none())
            throw ValueError("variant " + py::repr(py::str(config.variant_slug)).cast<std::string>() +
                             " has no configurations[\"input_size\"]");
        const std::string what = "configurations['input_size'] of variant " + py::repr(py::str(config.variant_slug)).cast<std::string>();
        config.input_size = canvas_size_from_python(size, what.c_str());
    }
    py::object output = attr_of(cls, "OUTPUT_NAME", py::none());
    if (!output.is_none()) config.output_name = from_python<std::string>(output);
    config.family_label = from_python<std::string>(attr_of(cls, "LABEL", py::str(cls_name)));
    // An empty LABEL counts as a missing one, so the label falls back to the class name.
    if (config.family_label.empty()) config.family_label = cls_name;
    // A wrong type is a TypeError and a wrong word a ValueError. The comparison is exact, so
    // "ONNX" is refused.
    if (!py::isinstance<py::str>(engine))
        throw TypeError("engine must be 'onnx' or 'openvino'; got " + repr_of(engine));
    config.engine.kind = str_arg(engine, "engine");
    if (config.engine.kind != "onnx" && config.engine.kind != "openvino")
        throw ValueError("engine must be 'onnx' or 'openvino'; got " + repr_of(engine));
    // The default differs in letter case between the two engines. A device given by the caller is
    // not checked against any list here.
    if (device.is_none())
        config.engine.device = config.engine.kind == "onnx" ? "cpu" : "CPU";
    else if (py::isinstance<py::str>(device))
        config.engine.device = str_arg(device, "device");
    else
        throw TypeError("device must be a str or None; got " + repr_of(device));
    return config;
}

py::dict neural_meta_to_python(const zavo::inference::SelectorMeta& meta) {
    py::dict d = selector_meta_to_python(meta);
    py::dict fps;  // frames per second as ints
    // The cast cuts off the fraction without rounding, so 29.97 becomes 29. The new dict then
    // replaces the one selector_meta_to_python stored.
    for (const auto& [engine_class, value] : meta.published_fps) fps[py::str(engine_class)] = static_cast<int>(value);
    d["published_fps"] = fps;
    return d;
}

py::tuple neural_variants_to_python(const std::vector<zavo::inference::NeuralVariant>& variants) {
    const py::object record = module_attr(kInferenceBaseModule, "InferenceVariant");
    const py::object model_file = module_attr(kInferenceBaseModule, "ModelFile");
    py::list out;
    for (const auto& v : variants) {
        // archive_member is passed only when there is one; otherwise the ModelFile class applies
        // its own default.
        py::object file = v.file.archive_member
                              ? call_python_with(model_file, py::tuple(),
                                                 py::dict(py::arg("slug") = v.file.slug, py::arg("filename") = v.file.filename,
                                                          py::arg("archive_member") = *v.file.archive_member))
                              : call_python_with(model_file, py::tuple(),
                                                 py::dict(py::arg("slug") = v.file.slug, py::arg("filename") = v.file.filename));
        py::dict configurations;
        for (const auto& [key, value] : v.extra) {
            if (const auto* text = std::get_if<std::string>(&value))
                configurations[py::str(key)] = *text;
            else
                configurations[py::str(key)] = std::get<int>(value);
        }
        // Written after the extras, so these two keys win over extras of the same name.
        configurations["input_size"] = canvas_size_to_python(v.input_size);
        configurations["selector_meta"] = neural_meta_to_python(v.meta);
        out.append(call_python_with(record, py::tuple(),
                                    py::dict(py::arg("slug") = v.slug, py::arg("label") = v.label,
                                             py::arg("files_to_download") = py::make_tuple(file),
                                             py::arg("configurations") = configurations)));
    }
    return py::tuple(out);
}

zavo::inference::Tensor tensor_from_python(py::handle obj) {
    // The tensor is read as one run of elements, so a transposed or strided array has to be packed
    // first. NumPy copies only when needed; an array already in C order shares its memory with the
    // result.
    const py::object contiguous = module_attr("numpy", "ascontiguousarray");
    py::array array = call_python(contiguous, obj);
    int depth = depth_of_dtype(array.dtype());
    // Integers beyond 2**53 may lose their last digits in this conversion.
    if (depth < 0 || array.dtype().kind() == 'b') {  // int64, bool, ...: as float64
        array = call_python_with(contiguous, py::make_tuple(array),
                                 py::dict(py::arg("dtype") = module_attr("numpy", "float64")));

        depth = CV_64F;
    }
    zavo::inference::Tensor t;
    for (py::ssize_t i = 0; i < array.ndim(); ++i) t.shape.push_back(array.shape(i));
    const auto total = static_cast<int>(array.size());
    // The data is one flat row and the real dimensions live only in `shape`: an array of shape (1,
    // 2, 3) gives a 1 x 6 Mat. With no elements the Mat stays empty, but the shape is still filled
    // in.
    if (total > 0) t.data = cv::Mat(1, total, depth, const_cast<void*>(array.data()));
    // A Mat built over foreign memory does not own it. This reference keeps the array alive for as
    // long as the tensor, or a copy of it, exists.
    t.keep = std::make_shared<OwnedRef>(array);
    return t;
}

py::tuple blobs_to_python(const std::vector<cv::Mat>& blobs) {
    py::tuple out(blobs.size());
    for (std::size_t i = 0; i < blobs.size(); ++i) out[i] = mat_to_array(blobs[i]);
    return out;
}

cv::Mat ndarray_to_mat(py::handle obj) {
    const zavo::inference::Tensor t = tensor_from_python(obj);
    std::vector<int> sizes(t.shape.begin(), t.shape.end());
    if (sizes.empty()) sizes = {1};
    // A Mat has at least two dimensions, so shape (5,) becomes 1 x 5.
    if (sizes.size() == 1) sizes.insert(sizes.begin(), 1);
    // An array without elements leaves no Mat to take the depth from, so the result is CV_32F
    // whatever its dtype was.
    cv::Mat out(static_cast<int>(sizes.size()), sizes.data(), t.data.empty() ? CV_32F : t.data.depth());
    // One block copy is enough because the source is a single row and a newly allocated Mat is
    // continuous: 2 x 3 floats are 6 * 4 = 24 bytes. The copy is needed because `t` lets go of the
    // array on return.
    if (!t.data.empty()) std::memcpy(out.data, t.data.data, t.data.total() * t.data.elemSize());
    return out;
}

py::object blob_params_to_python(const zavo::inference::BlobParams& params) {
    // As for layouts, the binding has to be registered before the cast.
    py::module_::import(kNeuralBasesModule);
    return py::cast(params);
}

// The size stays nested, giving (first, (H, W)) and not three flat items.
py::tuple rung_to_python(const zavo::inference::CreStereoRung& rung) {
    return py::make_tuple(rung.first, canvas_size_to_python(rung.second));
}

py::tuple rungs_to_python(const std::vector<zavo::inference::CreStereoRung>& rungs) {
    py::tuple out(rungs.size());
    for (std::size_t i = 0; i < rungs.size(); ++i) out[i] = rung_to_python(rungs[i]);
    return out;
}

// cv::Scalar holds four values, so the tuple has four items even for three-channel use.
py::tuple scalar_to_python(const cv::Scalar& s) { return py::make_tuple(s[0], s[1], s[2], s[3]); }

}  // namespace zavo::pyglue::inference
