/*
 * Converts values between Python and the C++ core for depth backends: (H, W) sizes, canvas
 * layouts, canvas images and variant records. The readers check the Python object before using it
 * and put the offending value or type into the error text. The writers build new tuples, dicts and
 * records, with canvas_variants_to_python relying on the size and metadata writers for its
 * entries. No state is kept between calls, and callers must hold the GIL because Python objects
 * are touched throughout.
 */
#include "inference/_glue/backend_glue.hpp"

#include <climits>
#include <string>

#include "common/gil.hpp"
#include "common/glue.hpp"
#include "common/ndarray.hpp"
#include "zavo/common/errors.hpp"

namespace zavo::pyglue::inference {

py::object prepare_backend_module() {
    // Imported for its side effects; if this raises, the registry is never reached.
    py::module_::import(kInferenceBaseModule);
    return module_attr("zavo_camera_sdk.inference.registry", "register_inference");
}

zavo::inference::CanvasSize canvas_size_from_python(py::handle size, const char* what, bool index_ok) {
    // Builds the error without throwing it, so its text can also serve the TypeError below.
    auto refuse = [&] {
        return ValueError(std::string(what) + " must be (H, W) of positive ints; got " + repr_of(size));
    };
    // A number has no length to take: a TypeError, with the same text.
    if (!size.is_none() && !PySequence_Check(size.ptr())) throw TypeError(refuse().what());
    // None is tested before the length is taken, so it ends as this ValueError and not as Python's
    // complaint about len(None). A two-character string gets past this point and is refused at its
    // first item.
    if (size.is_none() || parking([&] { return py::len(size); }) != 2) throw refuse();
    int sides[2];
    for (int i = 0; i < 2; ++i) {
        py::object item = item_of(size, i);
        if (!PyLong_Check(item.ptr())) {
            // With index_ok, np.int64(480) is turned into a Python int here, while 480.0 and "480"
            // are refused. True never gets here: bool is a subclass of int, so it counts as 1.
            if (!index_ok || PyFloat_Check(item.ptr()) || !PyIndex_Check(item.ptr())) throw refuse();
            item = py::reinterpret_steal<py::object>(parking([&] { return PyNumber_Index(item.ptr()); }));
            // A null result means __index__ itself raised; that Python error is passed on
            // unchanged.
            if (!item) throw py::error_already_set();
        }
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(item.ptr(), &overflow);
        // -1 is both a legal result and the error mark, so the Python error state decides. An int
        // too large for long long sets `overflow` without an error: 2**70 is refused by the next
        // line, as is 2147483648, which fits long long but exceeds INT_MAX.
        if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow != 0 || value <= 0 || value > INT_MAX) throw refuse();
        sides[i] = static_cast<int>(value);
    }
    return {sides[0], sides[1]};
}

// Height comes first, the reverse of cv::Size(width, height).
py::tuple canvas_size_to_python(zavo::inference::CanvasSize size) { return py::make_tuple(size.height, size.width); }

zavo::calibration::CanvasLayout layout_from_python(py::handle layout) {
    if (layout.is_none()) throw TypeError("postprocess needs the CanvasLayout of the calibration in effect; got None");
    // A bound CanvasLayout converts directly. A cast_error only means some other type, so the
    // fields are then read by name.
    try {
        return from_python<zavo::calibration::CanvasLayout>(layout);
    } catch (const py::cast_error&) {
    }
    zavo::calibration::CanvasLayout out;
    // The two handlers tell a failed attribute lookup from a value that is present but does not
    // convert, such as a str for valid_w.
    try {
        out.scale = from_python<double>(attr_of(layout, "scale"));
        out.valid_w = from_python<int>(attr_of(layout, "valid_w"));
        out.valid_h = from_python<int>(attr_of(layout, "valid_h"));
        out.pad_x = from_python<int>(attr_of(layout, "pad_x"));
        out.pad_y = from_python<int>(attr_of(layout, "pad_y"));
        out.eye_w = from_python<int>(attr_of(layout, "eye_w"));
        out.eye_h = from_python<int>(attr_of(layout, "eye_h"));
    } catch (const py::error_already_set&) {
        throw TypeError("canvas_layout must be a CanvasLayout; got " +
                        type_name(layout));
    } catch (const py::cast_error&) {
        throw TypeError("canvas_layout must be a CanvasLayout with int sizes and offsets");
    }
    return out;
}

py::object layout_to_python(const zavo::calibration::CanvasLayout& layout) {
    // The import must precede the cast: pybind11 cannot convert a C++ type whose binding is not
    // registered yet.
    py::module_::import(kCalibrationBaseModule);
    return py::cast(layout);
}

cv::Mat canvas_from_python(py::handle canvas, const char* which) {
    if (canvas.is_none()) return {};
    if (!py::isinstance<py::array>(canvas))
        throw TypeError(std::string("the ") + which + " canvas must be a NumPy image array; got " +
                        type_name(canvas));
    auto array = py::reinterpret_borrow<py::array>(canvas);
    // A shape such as (0, 640, 3) is an error, so it cannot pass for the None case above.
    if (array.size() == 0)
        throw ValueError(std::string("the ") + which + " canvas is empty; got shape " +
                         repr_of(attr_of(array, "shape")));
    // The result looks into the array's memory, so the array must outlive it.
    return array_to_mat(array);
}

py::dict selector_meta_to_python(const zavo::inference::SelectorMeta& meta) {
    py::dict d;
    d["task"] = meta.task;
    d["speed_tier"] = meta.speed_tier;
    d["accuracy_tier"] = meta.accuracy_tier;
    d["min_engine_class"] = meta.min_engine_class;
    d["recommended_engine_class"] = meta.recommended_engine_class;
    d["size_mb"] = meta.size_mb;
    d["params_m"] = meta.params_m;
    py::dict fps;
    for (const auto& [engine_class, value] : meta.published_fps) fps[py::str(engine_class)] = value;
    d["published_fps"] = fps;
    d["accuracy_metric"] = meta.accuracy_metric;
    d["summary"] = meta.summary;
    py::list tags;
    for (const auto& tag : meta.tags) tags.append(tag);
    d["tags"] = tags;
    d["neural"] = meta.neural;
    d["wizard_visible"] = meta.wizard_visible;
    d["license"] = meta.license;
    d["license_url"] = meta.license_url;
    // The key is left out, not set to None, when there is no minimum; readers must test for it.
    if (meta.min_ram_mb) d["min_ram_mb"] = *meta.min_ram_mb;
    return d;
}

py::tuple canvas_variants_to_python(const std::vector<zavo::inference::CanvasVariant>& variants) {
    py::object record = module_attr(kInferenceBaseModule, "InferenceVariant");
    py::list out;
    for (const auto& v : variants) {
        // Both dicts are made anew for each variant, so changing one record's dict leaves the
        // other records alone.
        py::dict kwargs;
        kwargs["canvas_size"] = canvas_size_to_python(v.size);
        py::dict configurations;
        configurations["input_size"] = canvas_size_to_python(v.size);
        configurations["selector_meta"] = selector_meta_to_python(v.meta);
        out.append(call_python_with(record, py::tuple(),
                                    py::dict(py::arg("slug") = v.slug, py::arg("label") = v.label,
                                             py::arg("inference_kwargs") = kwargs, py::arg("configurations") = configurations)));

    }
    return py::tuple(out);
}

// Keywords let an override declare the four parameters in any order, but it must accept exactly
// these names. Its return value is dropped.
void call_set_intrinsics(const py::function& override, double fx, double fy, double cx, double cy) {
    py::dict kwargs;
    kwargs["fx"] = fx;
    kwargs["fy"] = fy;
    kwargs["cx"] = cx;
    kwargs["cy"] = cy;
    call_python_with(override, py::tuple(), std::move(kwargs));
}

}  // namespace zavo::pyglue::inference
