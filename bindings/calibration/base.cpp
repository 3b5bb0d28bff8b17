// zavo_camera_sdk.calibration.base: the Calibration interface, CanvasLayout and the lens-model registry.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

#include "calibration/_glue/calibration_glue.hpp"
#include "calibration/_glue/calibration_trampoline.hpp"
#include "common/controls_glue.hpp"
#include "common/args.hpp"
#include "common/glue.hpp"
#include "common/int_arg.hpp"
#include "common/json_convert.hpp"
#include "zavo/calibration/calibration.hpp"
#include "zavo/calibration/opencv_basic.hpp"
#include "zavo/calibration/opencv_fisheye.hpp"
#include "zavo/calibration/registry.hpp"
#include "zavo/common/errors.hpp"
#include "zavo/common/repr.hpp"

ZAVO_TYPED_OBJECT(ImageSizeArg, "tuple[int, int]")  // read by image_size_arg

namespace py = pybind11;
using zavo::calibration::Calibration;
using zavo::calibration::CanvasLayout;
using namespace zavo::pyglue;
using namespace zavo::pyglue::calibration;

namespace {

const char* const kModuleDoc = R"doc(Calibration interface of the kit: the base of every lens model.

A calibration describes one camera unit's lenses and stereo geometry and turns raw eye images
into rectified canvases of a depth backend's input size. Lens models derive from `Calibration`,
declare `POLYMORPHIC_NAME` and their control descriptors, implement the hooks
`_extract_distortion(cam)`, `_distortion_params_dict(D)` and `_compute_rectification()`, and are
decorated with `register_calibration`.

Calibration dict (the storage and wire form; every value is a JSON value):

    {
      "polymorphic_name": "LENSMODEL_OPENCV8",        # lens-model kind, the registry key
      "image_size": [640, 360],                        # eye width, height in pixels
      "cameras": [                                     # left first; one entry for a single eye
        {"intrinsics": {"f": 470.0, "ar": 1.0, "cx": 320.0, "cy": 180.0},
         "model": {"ptr_wrapper": {"data": {"parameters": {
             "k1": {"val": -0.05, "state": 0}, ...}}}}},
        {...}
      ],
      "extrinsics": {"rotation": [rx, ry, rz],         # right camera's pose in the left camera's
                     "translation": [x, y, z]},        # frame: Rodrigues vector, metres; stereo only
      "rectify_alpha": 0.0,                            # each name in SDK_PARAMS, top-level
      "canvas_fit_mode": "letterbox"
    }

K = [[f, 0, cx], [0, f*ar, cy], [0, 0, 1]]. `_R` and `_T` hold the extrinsics in the dict's pose
form, x_left = _R . x_right + _T. `apply_update(patch)` merges the keys the patch holds (dicts key
by key, camera entries item by item) and keeps the rest; control keys it lacks keep their values.

`canvas_fit_mode`: "letterbox" (default) scales the rectified eye to fit the canvas, keeps its
aspect ratio and pads the rest (the whole eye stays visible); "crop" scales it to fill the canvas,
keeps the aspect ratio and cuts what overflows. Every state change is all-or-nothing: an
operation that fails leaves the previous state whole.)doc";

// Reshapes a vector to N x 1 and copies it, so a 1 x 5 row of distortion coefficients becomes 5 x
// 1. An empty matrix is returned as it is, because reshape reads a row count of 0 as "keep the
// rows".
cv::Mat column(const cv::Mat& m) { return m.empty() ? m : m.reshape(1, static_cast<int>(m.total())).clone(); }

// An int field of CanvasLayout whose setter reads the value by the field's name.
template <int CanvasLayout::*Field>
void def_int_field(py::class_<CanvasLayout>& cls, const char* name) {
    // The member is a template argument, so the getter captures nothing, while the setter keeps
    // the `name` pointer for as long as the class lives. Pass a string literal. The value is
    // converted before the assignment, so a refused value leaves the field as it was.
    cls.def_property(
        name, [](const CanvasLayout& l) { return l.*Field; },
        [name](CanvasLayout& l, const IntArg& v) { l.*Field = int_arg<int>(v, name); });
}

void bind_canvas_layout(py::module_& m) {
    py::class_<CanvasLayout> cls(m, "CanvasLayout", "Where the rectified eye lies inside a canvas.");
    def_int_field<&CanvasLayout::valid_w>(cls, "valid_w");
    def_int_field<&CanvasLayout::valid_h>(cls, "valid_h");
    def_int_field<&CanvasLayout::pad_x>(cls, "pad_x");
    def_int_field<&CanvasLayout::pad_y>(cls, "pad_y");
    def_int_field<&CanvasLayout::eye_w>(cls, "eye_w");
    def_int_field<&CanvasLayout::eye_h>(cls, "eye_h");
    cls
        .def(py::init([](const FloatArg& scale, const IntArg& valid_w, const IntArg& valid_h, const IntArg& pad_x,
                         const IntArg& pad_y, const IntArg& eye_w, const IntArg& eye_h) {
                 // Aggregate initialisation: the values must stand in the order in which
                 // CanvasLayout declares its members. Braces evaluate left to right, so with
                 // several bad arguments the error names the first one in this order.
                 return CanvasLayout{float_arg(scale, "scale"), int_arg<int>(valid_w, "valid_w"),
                                     int_arg<int>(valid_h, "valid_h"), int_arg<int>(pad_x, "pad_x"),
                                     int_arg<int>(pad_y, "pad_y"), int_arg<int>(eye_w, "eye_w"),
                                     int_arg<int>(eye_h, "eye_h")};
             }),
             py::kw_only(), py::arg("scale"), py::arg("valid_w"), py::arg("valid_h"), py::arg("pad_x"),
             py::arg("pad_y"), py::arg("eye_w"), py::arg("eye_h"))
        .def_property(
            "scale", [](const CanvasLayout& l) { return l.scale; },
            [](CanvasLayout& l, const FloatArg& v) { l.scale = float_arg(v, "scale"); })
        .def("__eq__", [](const CanvasLayout& a, py::object b) {
            // The type test comes first so that the cast is not tried on a foreign object;
            // comparing with another type gives False instead of an error.
            return py::isinstance<CanvasLayout>(b) && a == b.cast<const CanvasLayout&>();
        })
        .def("__repr__", [](const CanvasLayout& l) {
            return "CanvasLayout(scale=" + zavo::py_repr(l.scale) + ", valid_w=" + std::to_string(l.valid_w) +
                   ", valid_h=" + std::to_string(l.valid_h) + ", pad_x=" + std::to_string(l.pad_x) +
                   ", pad_y=" + std::to_string(l.pad_y) + ", eye_w=" + std::to_string(l.eye_w) +
                   ", eye_h=" + std::to_string(l.eye_h) + ")";
        });
    // Layouts compare by value and their fields can be assigned, so a hash would change under a
    // dict or set that holds one. With None here, hash() raises TypeError.
    m.attr("CanvasLayout").attr("__hash__") = py::none();
}

// py::cast copies a const lvalue, so Python gets its own layout, and assigning to its fields does
// not reach the calibration's state.
py::object layout_or_none(const std::optional<CanvasLayout>& l) { return l ? py::cast(*l) : py::none(); }

// Registry of lens models by kind; Python lens models register here too. Made at import and never
// destroyed: it lives as long as the interpreter.
py::dict* lens_models = nullptr;

// Valid only once the module body has created the dict; a call before that would dereference a
// null pointer.
py::dict& registry() { return *lens_models; }

// Tells the kinds implemented in C++ from those a Python module adds; register_calibration leaves
// the core registry alone for the former.
bool is_builtin_kind(const std::string& kind) {
    return kind == zavo::calibration::kOpenCVBasicKind || kind == zavo::calibration::kOpenCVFisheyeKind;
}

py::object from_dict(py::handle cls, py::handle d);

// "<expected>, got <type>", telling a caller who passed a calibration to pass its dict form.
zavo::TypeError not_a_dict(const std::string& expected, py::handle got) {
    // With a Calibration whose type name is `Lens`, the text ends in "got Lens; pass its dict
    // form, Lens.to_dict()". For other objects it stops after the type name.
    const std::string name = type_name(got);
    const bool calibration = py::isinstance(got, py::type::of<Calibration>());
    return zavo::TypeError(expected + ", got " + name +
                           (calibration ? "; pass its dict form, " + name + ".to_dict()" : std::string()));
}

py::object register_calibration(py::object cls) {
    // The type test must come first, because PyObject_IsSubclass raises on something that is not a
    // class.
    if (!py::isinstance<py::type>(cls) || !PyObject_IsSubclass(cls.ptr(), py::type::of<Calibration>().ptr()))
        throw zavo::TypeError("register_calibration expects a subclass of Calibration");
    py::object kind = attr_of(cls, "POLYMORPHIC_NAME", py::none());
    if (!py::isinstance<py::str>(kind))
        throw zavo::TypeError("a lens model must declare POLYMORPHIC_NAME as a str class attribute");
    // Looks in the class's own `__dict__` on purpose. Calibration itself carries SDK_PARAMS, so an
    // ordinary attribute lookup would find the inherited tuple, and from_dict would then not pass
    // on the controls that the subclass adds.
    if (!attr_of(cls, "__dict__").contains("SDK_PARAMS")) {
        py::list names;
        for (const auto& spec : control_specs_of_type(cls)) names.append(py::str(spec.name));
        set_attr(cls, "SDK_PARAMS", py::tuple(names));
    }
    // Registering a second class under the same kind replaces the first one in this dict, and
    // from_dict builds the newer class from then on.
    registry()[kind] = cls;
    // C++ callers that build calibrations from dicts reach Python lens models through the core registry.
    const auto kind_name = kind.cast<std::string>();
    if (!is_builtin_kind(kind_name)) {
        // The closure owns a reference to the class and takes the GIL itself, since it is called
        // from C++. from_dict ignores the class it is given, so the model built is the one that
        // the dict's kind names in the registry at the time of the call.
        zavo::calibration::register_kind(kind_name, [ref = OwnedRef(cls)](const zavo::Json& dict) {
            return with_gil([&] { return core_ptr<Calibration>(from_dict(ref.get(), from_json(dict))); });
        });
    }
    return cls;
}

// Builds a model in two steps: the class registered for the dict's kind is constructed with the
// control values found in the dict, then load() fills in the complete state. `cls` is unused, so
// calling this through a subclass still returns the model that the dict names.
py::object from_dict(py::handle /*cls*/, py::handle d) {
    if (!py::isinstance<py::dict>(d))
        throw not_a_dict("Calibration.from_dict: d must be a calibration dict (as to_dict() returns)", d);
    py::dict dict = py::reinterpret_borrow<py::dict>(d);
    // The whole dict is converted before the class lookup, so a value with no JSON form is
    // reported before any object is made.
    const zavo::Json json = to_json(dict, "d");
    const py::str kind(zavo::calibration::dict_kind(json));
    if (!registry().contains(kind)) {
        std::vector<std::string> kinds;
        for (auto item : registry()) kinds.push_back(item.first.cast<std::string>());
        throw zavo::ValueError("unknown calibration kind " + repr_of(kind) +
                               "; registered kinds: " + zavo::py_repr_str_list(kinds) +
                               " (import the module of the lens model first)");
    }
    py::object target = registry()[kind];
    py::dict kwargs;
    // The names come from the target class, not from the dict. Its constructor must therefore
    // accept each name in SDK_PARAMS as a keyword argument.
    const py::object params = attr_of(target, "SDK_PARAMS");
    for (py::handle name : parking([&] { return py::list(params); })) {
        // None counts as absent, so the constructor's default applies. With {"rectify_alpha": 0.0,
        // "canvas_fit_mode": None} and both names in SDK_PARAMS, only rectify_alpha is passed.
        if (dict.contains(name) && !dict[name].is_none()) kwargs[name] = dict[name];
    }
    py::object obj = call_python_with(target, py::tuple(), kwargs);
    // load() gets the full JSON, controls included. If it throws, the half-built object is dropped
    // and the caller sees only the error.
    obj.cast<Calibration&>().load(json);
    return obj;
}

// One field of the calibration state, bound as a property; `rows` x `cols` is the shape a matrix
// assigned to it must have (0: any).
template <class Part, class Field>
struct StateField {
    // Serves as the property name and as the label handed to float_matrix for a matrix that is
    // assigned. The pointer is stored, so it has to be a string literal.
    const char* name;
    Part zavo::calibration::CalibrationState::*part;
    Field Part::*field;
    int rows = 0, cols = 0;

    // Two member pointers applied in turn: with part = &CalibrationState::geometry and field =
    // &Geometry::T this yields s.geometry.T.
    const Field& of(const zavo::calibration::CalibrationState& s) const { return s.*part.*field; }
    Field& of(zavo::calibration::CalibrationState& s) const { return s.*part.*field; }
};

// Binds each field: `read` gives the stored value to Python; `convert` turns the assigned `Arg`
// into the value stored, before the state changes.
template <class Arg, class Cls, class Part, class Field, class Read, class Convert>
void bind_fields(Cls& cls, std::initializer_list<StateField<Part, Field>> fields, Read read, Convert convert) {
    using zavo::calibration::CalibrationState;
    for (const auto& f : fields) {
        // Both lambdas capture `f` by value, because the initializer list is gone once bind_fields
        // returns while the properties live as long as the class.
        cls.def_property(
            f.name, [f, read](const Calibration& c) { return read(f.of(*c.state())); },
            [f, convert](Calibration& c, Arg value) {
                // Conversion can throw on a wrong shape or type. Doing it out here keeps such an
                // error from starting a state change.
                const Field stored = convert(value, f);
                c.update_state([&](CalibrationState& s) { f.of(s) = stored; });
            });
    }
}

// Readers load the state once; writers replace it through update_state (inside a state change
// they write this thread's pending state, which a Python lens model's hook fills field by field).
template <class Cls>
void bind_state(Cls& cls) {
    using zavo::calibration::CalibrationState;
    using zavo::calibration::EyeIntrinsics;
    using zavo::calibration::Geometry;
    using zavo::calibration::Rectification;
    using Eye = StateField<Geometry, EyeIntrinsics>;
    using GeometryMat = StateField<Geometry, cv::Mat>;
    using RectMat = StateField<Rectification, cv::Mat>;
    using RectNumber = StateField<Rectification, double>;
    constexpr auto geometry = &CalibrationState::geometry;
    constexpr auto rect = &CalibrationState::rect;
    // Shared by the hand-written setters below, which capture it by value because they outlive
    // this function.
    const auto set = [](Calibration& c, auto&& f) { c.update_state(f); };
    cls.def_property(
           "image_size",
           [](const Calibration& c) -> py::object {
               const auto& s = c.state()->geometry.image_size;
               return s ? py::object(py::make_tuple(s->first, s->second)) : py::object(py::none());
           },
           [](Calibration& c, const ImageSizeArg& size) {
               // The size goes through set_image_size, unlike the other setters here, which write
               // their field through update_state.
               const auto [w, h] = image_size_arg(size);
               c.set_image_size(w, h);
           })
        .def_property(
            "is_stereo", [](const Calibration& c) { return c.state()->geometry.is_stereo; },
            [set](Calibration& c, const BoolArg& v) {
                const bool stereo = bool_arg(v, "is_stereo");
                set(c, [&](CalibrationState& s) { s.geometry.is_stereo = stereo; });
            });
    // The matrix itself is not stored: from_K reduces it to EyeIntrinsics, and the getter rebuilds
    // it with K(). Reading the property back therefore gives a new array, not the one that was
    // assigned. In the module doc's form, f = 470, ar = 1.0, cx = 320, cy = 180 stands for [[470,
    // 0, 320], [0, 470, 180], [0, 0, 1]].
    bind_fields<py::handle>(
        cls, {Eye{"_K_left", geometry, &Geometry::left, 3, 3}, Eye{"_K_right", geometry, &Geometry::right, 3, 3}},
        [](const EyeIntrinsics& e) { return mat_to_array(e.K()); },
        [](py::handle K, const Eye& f) { return EyeIntrinsics::from_K(float_matrix(K, f.rows, f.cols, f.name)); });
    // Vectors are stored as N x 1 columns.
    bind_fields<py::handle>(
        cls,
        {GeometryMat{"_D_left", geometry, &Geometry::D_left}, GeometryMat{"_D_right", geometry, &Geometry::D_right},
         GeometryMat{"_T", geometry, &Geometry::T, 3, 1}},
        [](const cv::Mat& m) { return vector_or_none(m); },
        [](py::handle v, const GeometryMat& f) { return column(float_matrix(v, f.rows, f.cols, f.name)); });
    cls.def_property(
           "_R", [](const Calibration& c) { return mat_or_none(c.state()->geometry.R); },
           [set](Calibration& c, py::handle R) {
               const cv::Mat m = float_matrix(R, 3, 3, "_R");
               // The Rodrigues vector is derived from the new matrix before the state is touched;
               // an empty matrix gives a zero vector.
               const cv::Vec3d rvec = m.empty() ? cv::Vec3d() : zavo::calibration::rotation_vector(m);
               set(c, [&](CalibrationState& s) {
                   // R and rvec describe the same rotation, so they change in one update. Writing
                   // one without the other would leave the state contradicting itself.
                   s.geometry.R = m;
                   s.geometry.rvec = rvec;
               });
           })
        .def_property(
            "_maps", [](const Calibration& c) { return tables_tuple(c.state()->rect.maps); },
            [set](Calibration& c, py::handle t) {
                // The tables are parsed before update_state, so a malformed value leaves the
                // stored maps in place.
                const auto tables = tables_from(t);
                set(c, [&](CalibrationState& s) { s.rect.maps = tables; });
            });
    // The shapes are those of a stereo rectification: 3 x 3 rotations, 3 x 4 projections and a 4 x
    // 4 Q. A setter writes just its own matrix, so a hook that changes one has to assign the
    // matrices and numbers that depend on it too.
    bind_fields<py::handle>(
        cls,
        {RectMat{"_R1", rect, &Rectification::R1, 3, 3}, RectMat{"_R2", rect, &Rectification::R2, 3, 3},
         RectMat{"_P_left", rect, &Rectification::P_left, 3, 4}, RectMat{"_P_right", rect, &Rectification::P_right, 3, 4},
         RectMat{"_Q", rect, &Rectification::Q, 4, 4}},
        [](const cv::Mat& m) { return mat_or_none(m); },
        [](py::handle v, const RectMat& f) { return float_matrix(v, f.rows, f.cols, f.name); });
    // Here the argument type is double, so pybind11 does the conversion and refuses a non-number
    // before the setter runs; `convert` has nothing left to do.
    bind_fields<double>(
        cls, {RectNumber{"_baseline_m", rect, &Rectification::baseline_m}, RectNumber{"_focal_px", rect, &Rectification::focal_px}},
        [](double v) { return v; }, [](double v, const RectNumber&) { return v; });
    // The canvas properties have no setters, since their values belong together as the product of
    // one compute_canvas_remap call.
    cls.def_property_readonly("_canvas_layout", [](const Calibration& c) { return layout_or_none(c.state()->canvas.layout); })
        .def_property_readonly("canvas_layout", [](const Calibration& c) { return layout_or_none(c.state()->canvas.layout); },
                               "The CanvasLayout of the last compute_canvas_remap, or None.")
        .def_property_readonly("_P_left_canvas", [](const Calibration& c) { return mat_or_none(c.state()->canvas.P_left_canvas); })
        .def_property_readonly("P_left_canvas", [](const Calibration& c) { return mat_or_none(c.state()->canvas.P_left_canvas); },
                               "3x4 projection of the left canvas in canvas pixels, or None.")
        .def_property_readonly("_P_right_canvas", [](const Calibration& c) { return mat_or_none(c.state()->canvas.P_right_canvas); })
        .def_property_readonly("_canvas_maps", [](const Calibration& c) -> py::object {
            // Layout and maps are read from the same state, so they match. The presence of a
            // layout is the sign that a canvas has been computed; without one the result is None
            // instead of a tuple of empty tables.
            const auto s = c.state();
            return s->canvas.layout ? py::object(tables_tuple(s->canvas.maps)) : py::none();
        })
        .def_property_readonly("_canvas_buf_l", [](const Calibration& c) { return mat_or_none(c.state()->canvas.buf_l); })
        .def_property_readonly("_canvas_buf_r", [](const Calibration& c) { return mat_or_none(c.state()->canvas.buf_r); });
}

}  // namespace

ZAVO_MODULE(base, m) {
    // Has to precede any use of the registry, since registry() dereferences this pointer.
    lens_models = new py::dict();
    // pybind11 refuses a class whose C++ base is not registered yet, and Calibration names
    // zavo::ControlOwner as its base. Keep this import above the class_ below.
    py::module_::import("zavo_camera_sdk._controls");
    m.doc() = kModuleDoc;
    m.attr("__all__") = py::make_tuple("Calibration", "CanvasLayout", "DISPARITY_VALID_PX", "MAP_TYPE",
                                       "register_calibration");
    m.attr("DISPARITY_VALID_PX") = zavo::calibration::DISPARITY_VALID_PX;
    m.attr("MAP_TYPE") = zavo::calibration::MAP_TYPE;
    bind_canvas_layout(m);

    py::class_<Calibration, CalibrationTrampoline, zavo::ControlOwner, py::smart_holder> cls(
        m, "Calibration", "Base of every lens model (see the module documentation for the calibration dict).");
    def_init_for_self<py::handle>(
        cls,
        [](py::handle, py::handle canvas_fit_mode) {
            // Instances made from Python are built as the trampoline, so virtual calls from the
            // core can find methods that a Python subclass defines.
            return new CalibrationTrampoline(optional_str(canvas_fit_mode, "canvas_fit_mode"));
        },
        // Controls are seeded once the Python object exists, so that a Python subclass's descriptors count.
        [](py::handle self) { self.cast<Calibration&>().init_controls(); }, py::kw_only(),
        py::arg("canvas_fit_mode") = py::none(), py::doc("Calibration(*, canvas_fit_mode=None)"));
    expose_controls(cls, {zavo::calibration::canvas_fit_mode_spec()});
    // The base has a single control. from_dict reads this tuple, and register_calibration writes a
    // fuller one into a subclass that does not define its own.
    cls.attr("SDK_PARAMS") = py::make_tuple(zavo::calibration::kCanvasFitModeControl);
    // PyClassMethod_New returns a new reference, hence the steal. Wrapping the function makes
    // Python pass the class as the first argument, even though from_dict does not use it.
    cls.attr("from_dict") = py::reinterpret_steal<py::object>(PyClassMethod_New(
        py::cpp_function(&from_dict, py::arg("cls"), py::arg("d"),
                         py::doc("A new, loaded and rectified calibration of the lens model the dict names."))
            .ptr()));

    cls.def(
           "control_set",
           [](py::handle self, py::handle name_arg, py::handle value) {
               const std::string name = str_arg(name_arg, "name");
               auto& c = built_self<Calibration>(self, "control_set");
               // The control is resolved first because its definition decides how the Python value
               // is converted. Both steps need the GIL, so they stay outside the lambda below.
               const zavo::ControlValue v = control_value_for(c.resolve_control(name), value);
               // Storing a value rectifies again, which can take time, so other Python threads may
               // run meanwhile. A Python hook called on the way takes the GIL back through
               // with_gil in the trampoline.
               return control_value_to_python(without_gil([&] { return c.control_set(name, v); }));
           },
           py::arg("name"), py::arg("value"),
           "Resolves (KeyError), coerces (ValueError), clamps a number into [min, max], stores and rectifies "
           "again; returns the stored value. When the rectification fails the previous value and state stay.")
        .def("to_dict", [](Calibration& c) { return from_json(c.to_json()); },
            "A new calibration dict of the complete state, control values included.")
        .def(
            "apply_update",
            [](Calibration& c, py::handle patch) {
                if (!py::isinstance<py::dict>(patch))
                    throw not_a_dict("apply_update: patch must be a dict (a calibration patch or a to_dict() snapshot)",
                                     patch);
                // The patch becomes plain JSON while the GIL is held, because the lambda below
                // must not touch Python objects. Later edits to the caller's dict have no effect
                // on the update.
                const zavo::Json json = to_json(patch, "patch");
                without_gil([&] { c.apply_update(json); });
            },
            py::arg("patch"), "Merges the keys the patch holds into the state and rectifies again.")
        .def(
            "adapt_to_resolution",
            [](Calibration& c, py::handle eye_w, py::handle eye_h) {
                // The label includes the method name, so an error says which call and which
                // argument was wrong.
                const int w = int_arg<int>(eye_w, "adapt_to_resolution: eye_w");
                const int h = int_arg<int>(eye_h, "adapt_to_resolution: eye_h");
                without_gil([&] { c.adapt_to_resolution(w, h); });
            },
            py::arg("eye_w"), py::arg("eye_h"), "Rescales the intrinsics to the delivered eye size and rectifies again.")
        .def(
            "compute_canvas_remap",
            [](Calibration& c, py::handle canvas_w, py::handle canvas_h) {
                const int w = int_arg<int>(canvas_w, "compute_canvas_remap: canvas_w");
                const int h = int_arg<int>(canvas_h, "compute_canvas_remap: canvas_h");
                // Width comes first: for a backend whose input_size is (360, 640), the call is
                // compute_canvas_remap(640, 360).
                without_gil([&] { c.compute_canvas_remap(w, h); });
            },
            py::arg("canvas_w"), py::arg("canvas_h"), "Builds the canvas tables, layout and buffers for one canvas size. Takes the WIDTH first: "
            "compute_canvas_remap(canvas_w, canvas_h), whereas a backend's input_size is (H, W), so pass "
            "input_size[1], input_size[0]; a swapped pair is not detected.")
        .def(
            "canvas_remap",
            [](Calibration& c, py::handle left, py::handle right) {
                // An ndarray is passed through without a copy; anything else, such as a nested
                // list, goes through numpy.asarray.
                const auto as_array = [](py::handle obj) {
                    return py::isinstance<py::array>(obj) ? py::reinterpret_borrow<py::array>(obj)
                                                          : py::array(call_python(module_attr("numpy", "asarray"), obj));
                };
                // keep_l and keep_r own the memory that the cv::Mat views below refer to, so they
                // must stay alive until canvas_remap has returned.
                py::array keep_l = as_array(left);
                py::array keep_r = right.is_none() ? py::array() : as_array(right);
                const cv::Mat l = image_view(keep_l);
                // A missing right eye is passed to the core as an empty matrix, and an empty
                // second output comes back as None.
                const cv::Mat r = right.is_none() ? cv::Mat() : image_view(keep_r);
                const auto out = without_gil([&] { return c.canvas_remap(l, r); });
                return py::make_tuple(mat_to_array(out.first), mat_or_none(out.second));
            },
            py::arg("left"), py::arg("right"),
            "Rectifies the eyes onto the canvas buffers and returns them (canvas_l, canvas_r); canvas_r is None "
            "for right=None. The buffers are overwritten by the next call.")
        .def(
            "disparity_to_depth",
            [](Calibration& c, py::handle disparity) { return map_op(disparity, [&](const cv::Mat& map) { return c.disparity_to_depth(map); }); },
            py::arg("disparity_canvas_px"),
            "Forward depth in metres (float32) from a disparity map in canvas pixels; 0.0 where the disparity does "
            "not exceed DISPARITY_VALID_PX.")
        .def(
            "depth_to_point_cloud",
            [](Calibration& c, py::handle depth) { return map_op(depth, [&](const cv::Mat& map) { return c.depth_to_point_cloud(map); }); },
            py::arg("depth"), "Points X, Y, Z (float32, metres) in the rectified-left frame (X right, Y down, Z forward).")
        .def("_compute_rectification", [](Calibration& c) { c.compute_rectification(); })
        .def("_extract_distortion", [](Calibration& c, py::handle cam) { return vector_or_none(c.extract_distortion(to_json(cam))); },
             py::arg("cam"))
        .def("_distortion_params_dict",
             [](Calibration& c, py::handle D) { return from_json(c.distortion_params(float_matrix(D, 0, 0, "D"))); },
             py::arg("D"))
        .def("_invalidate_canvas_state", &Calibration::invalidate_canvas_state)
        .def_static(
            "_init_undistort_rectify_map",
            [](py::handle K, py::handle D, py::handle R, py::handle P, std::pair<int, int> size) {
                // K and R must be 3 x 3, while D and P keep the shape they come in. cv::Size takes
                // width before height, so `size` is (640, 360) for an eye 640 pixels wide.
                auto [m1, m2] = Calibration::init_undistort_rectify_map(
                    float_matrix(K, 3, 3, "K"), float_matrix(D, 0, 0, "D"), float_matrix(R, 3, 3, "R"),
                    float_matrix(P, 0, 0, "P"), cv::Size(size.first, size.second));
                return py::make_tuple(mat_to_array(m1), mat_to_array(m2));
            },
            py::arg("K"), py::arg("D"), py::arg("R"), py::arg("P"), py::arg("size"));
    bind_state(cls);

    m.def("register_calibration", &register_calibration, py::arg("cls"),
          "Class decorator: registers a lens model under its POLYMORPHIC_NAME and returns the class.");
    // The keys are copied into a new list, so a later registration does not alter a list already
    // handed out.
    m.def("_registered_kinds", [] { return py::list(call_method(registry(), "keys")); });

    m.def(
        "_from_dict_native",
        [](py::handle d) {
            const zavo::Json json = to_json(d);
            // For a Python lens model the core registry calls the closure stored by
            // register_calibration, which leads back to from_dict. This lets the route used by C++
            // callers be exercised from Python.
            std::shared_ptr<Calibration> cal = zavo::calibration::calibration_from_json(json);
            return py::cast(cal);
        },
        py::arg("d"), "Builds a calibration through the core's registry, as C++ callers do.");
}
