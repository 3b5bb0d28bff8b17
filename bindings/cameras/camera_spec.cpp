// zavo_camera_sdk.cameras.camera_spec: CaptureMode, CameraControl and CameraSpec as frozen,
// slotted dataclasses, the family registry and spec_by_sku.
//
// Import order matters: the three types are module attributes before the family modules are
// imported, because each family module imports them back from this (still loading) module.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "common/args.hpp"
#include "common/glue.hpp"
#include "common/int_arg.hpp"
#include "zavo/cameras/camera_spec.hpp"
#include "zavo/cameras/families.hpp"

namespace py = pybind11;
using zavo::pyglue::attr_of;
using zavo::pyglue::call_python;
using zavo::pyglue::call_python_with;
using zavo::pyglue::from_python;
using zavo::pyglue::module_attr;
using zavo::pyglue::parking;
using zavo::pyglue::reexport;
using zavo::pyglue::repr_of;
using zavo::pyglue::str_of;
using zavo::pyglue::truth_of;
using zavo::pyglue::type_name;

// Builds the three frozen record types for camera modes, controls and specs, then imports the
// family modules and gathers their specs into REGISTRY, which spec_by_sku searches. The types are
// Python dataclasses, while their computed properties run in C++: a mode is checked field by field
// when it is created, and its eye size and slug come from a core struct filled from the Python
// object at each read. CameraSpec names the other two types in its annotations, so it is built
// last.
ZAVO_TYPED_OBJECT(ControlTableResult, "tuple[zavo_camera_sdk.cameras.camera_spec.CameraControl, ...]")
ZAVO_TYPED_OBJECT(SpecRegistryArg, "collections.abc.Iterable[zavo_camera_sdk.cameras.camera_spec.CameraSpec]")
ZAVO_TYPED_OBJECT(OptionalSpecResult, "zavo_camera_sdk.cameras.camera_spec.CameraSpec | None")
using zavo::pyglue::CaptureModeResult;
using zavo::pyglue::ControlTableResult;
using zavo::pyglue::OptionalSpecResult;

namespace {

constexpr const char* kModule = "zavo_camera_sdk.cameras.camera_spec";

// ns is a handle to the caller's dict, so the two entries are written into that dict. The default
// argument creates a fresh one for each call, and nothing is shared between classes.
py::object frozen_dataclass(const char* name, const py::list& fields, py::tuple bases, const char* doc,
                            py::dict ns = py::dict()) {
    ns["__module__"] = kModule;
    ns["__doc__"] = doc;
    return call_python_with(module_attr("dataclasses", "make_dataclass"), py::make_tuple(name, fields),
                            py::dict(py::arg("bases") = bases, py::arg("namespace") = ns, py::arg("frozen") = true,
                                     py::arg("slots") = true));
}

// Adds a read-only property to a finished class: the two None arguments are the absent setter and
// deleter. Added after make_dataclass has run, the name does not become a dataclass field.
template <class F>
void add_property(py::handle cls, const char* name, F&& getter, const char* doc) {
    py::setattr(cls, name,
                call_python(module_attr("builtins", "property"), py::cpp_function(std::forward<F>(getter), py::name(name)),
                            py::none(), py::none(), doc));
}

std::int64_t whole_number(py::handle obj, const char* field) {
    // Any type with __index__ is accepted, NumPy integers among them, while 640.0 is refused. bool
    // also has __index__, so it is excluded by name; otherwise True would pass as a width of 1.
    if (!PyIndex_Check(obj.ptr()) || PyBool_Check(obj.ptr()))
        throw py::type_error(std::string("CaptureMode.") + field + " must be an int, not " +
                             type_name(obj));
    return zavo::pyglue::int_arg<std::int64_t>(obj, std::string("CaptureMode.") + field);
}

// Copies the five fields that describe the frame into the core struct, whose methods then compute
// the derived values. is_default and is_supported are not copied and keep the struct's own
// defaults.
zavo::cameras::CaptureModeSpec core_mode(py::handle mode) {
    zavo::cameras::CaptureModeSpec out;
    out.width = whole_number(attr_of(mode, "width"), "width");
    out.height = whole_number(attr_of(mode, "height"), "height");
    const py::object fps = attr_of(mode, "fps");
    // py::float_ converts whatever Python's float() accepts, so an fps stored as the int 30
    // becomes 30.0 here while the record keeps the int.
    out.fps = parking([&] { return py::float_(fps).cast<double>(); });
    out.fourcc = str_of(attr_of(mode, "fourcc"));
    out.stereo = truth_of(attr_of(mode, "stereo"));
    return out;
}

// repr of the one-element tuple holding the first SKU, or "()".
std::string first_sku_repr(py::handle spec) {
    py::object skus = attr_of(spec, "skus");
    // A slice of an empty sequence is empty, where index 0 would raise, so this also works for a
    // spec without SKUs. For ("A1", "A2") the result is "('A1',)".
    const py::slice first(0, 1, 1);
    PyObject* head = parking([&] { return PyObject_GetItem(skus.ptr(), first.ptr()); });
    if (!head) throw py::error_already_set();
    // PyObject_GetItem returned a new reference, which reinterpret_steal takes over. The call to
    // tuple makes a list of SKUs print in the same form.
    return repr_of(call_python(module_attr("builtins", "tuple"), py::reinterpret_steal<py::object>(head)));
}

// CaptureMode's __post_init__: each field of its kind, the value kept as given.
void check_mode_fields(py::handle self) {
    // The checks work by raising; their converted results are dropped, because the instance is
    // frozen and nothing is written back.
    whole_number(attr_of(self, "width"), "width");
    whole_number(attr_of(self, "height"), "height");
    const std::string fps_name = "CaptureMode.fps";
    zavo::pyglue::float_arg(attr_of(self, "fps"), fps_name.c_str());
    zavo::pyglue::str_arg(attr_of(self, "fourcc"), "CaptureMode.fourcc");
    for (const char* flag : {"stereo", "is_default", "is_supported"})
        zavo::pyglue::bool_arg(attr_of(self, flag), (std::string("CaptureMode.") + flag).c_str());
}

py::object make_capture_mode() {
    py::list fields;
    fields.append(py::make_tuple("width", module_attr("builtins", "int")));
    fields.append(py::make_tuple("height", module_attr("builtins", "int")));
    fields.append(py::make_tuple("fps", module_attr("builtins", "float")));
    fields.append(py::make_tuple("fourcc", module_attr("builtins", "str")));
    fields.append(py::make_tuple("stereo", module_attr("builtins", "bool")));
    // A third tuple element is the field's default. Dataclasses want fields without defaults
    // first, so the five required ones precede these two.
    fields.append(py::make_tuple("is_default", module_attr("builtins", "bool"), false));
    fields.append(py::make_tuple("is_supported", module_attr("builtins", "bool"), true));
    py::dict ns;
    // A pybind11 function is a builtin and does not bind self when found on a class; the
    // instance-method wrapper adds that. It must be in the namespace before the class is made,
    // because dataclass looks for __post_init__ while generating __init__.
    ns["__post_init__"] = py::reinterpret_steal<py::object>(
        PyInstanceMethod_New(py::cpp_function(&check_mode_fields, py::name("__post_init__")).ptr()));
    py::object cls = frozen_dataclass(
        "CaptureMode", fields, py::tuple(),
        "One capture configuration: the raw frame the driver delivers (both eyes side by side for a stereo "
        "mode), its rate and pixel format.",
        ns);
    add_property(cls, "mono", [](py::handle self) { return !truth_of(attr_of(self, "stereo")); },
                 "True when the mode is not stereo.");
    // A stereo mode 2560 wide gives 1280, one eye's half of the side-by-side frame; the same width
    // without stereo stays 2560.
    add_property(cls, "eye_w", [](py::handle self) { return core_mode(self).eye_w(); },
                 "Per-eye width: width // 2 for a stereo mode, else width.");
    add_property(cls, "eye_h", [](py::handle self) { return core_mode(self).eye_h(); },
                 "Per-eye height: always height.");
    add_property(cls, "slug", [](py::handle self) { return core_mode(self).slug(); },
                 "The capture-mode slug, such as '1280x720@30/MJPG/stereo'.");
    return cls;
}

// Extends the shared Control type, so the fields of that base come before these four. All four
// have defaults, which lets them follow base fields that have defaults themselves.
py::object make_camera_control() {
    py::object optional = module_attr("typing", "Optional");
    py::list fields;
    fields.append(py::make_tuple("current_value", optional[module_attr("builtins", "float")], py::none()));
    fields.append(py::make_tuple("auto_companion", optional[module_attr("builtins", "str")], py::none()));
    fields.append(py::make_tuple("updatable_by_auto", module_attr("builtins", "bool"), true));
    fields.append(py::make_tuple("writable", module_attr("builtins", "bool"), true));
    py::object control = module_attr("zavo_camera_sdk._controls", "Control");
    return frozen_dataclass(
        "CameraControl", fields, py::make_tuple(control),
        "A camera control: range and presentation from the family table; current_value is set only in "
        "runtime snapshots.");
}

// spec.modes as a list, read and listed inside the parking frame.
py::list modes_of(py::handle spec) {
    const py::object modes = attr_of(spec, "modes");
    return parking([&] { return py::list(modes); });
}

py::object make_camera_spec(py::handle capture_mode, py::handle camera_control) {
    py::object tuple = module_attr("builtins", "tuple");
    py::object ellipsis = py::reinterpret_borrow<py::object>(Py_Ellipsis);
    py::list fields;
    // Indexing with the pair (type, Ellipsis) spells tuple[CaptureMode, ...]. It is an annotation
    // only; dataclasses do not check values against it.
    fields.append(py::make_tuple("modes", tuple[py::make_tuple(capture_mode, ellipsis)]));
    fields.append(py::make_tuple("controls", tuple[py::make_tuple(camera_control, ellipsis)]));
    fields.append(py::make_tuple("windows_controls", tuple[py::make_tuple(camera_control, ellipsis)], py::tuple()));
    fields.append(py::make_tuple("skus", tuple[py::make_tuple(module_attr("builtins", "str"), ellipsis)], py::tuple()));
    py::object cls = frozen_dataclass(
        "CameraSpec", fields, py::tuple(),
        "One camera firmware class: its capture modes, camera controls (V4L2 and Windows forms) and SKUs.");

    add_property(
        cls, "platform_controls",
        [](py::handle self) {
            py::object windows = attr_of(self, "windows_controls");
            const bool win32 = module_attr("sys", "platform").equal(py::str("win32"));
            // Both conditions must hold: on win32 an empty windows_controls still falls back to
            // controls, so a family without a separate table needs no special case.
            return ControlTableResult(win32 && truth_of(windows) ? windows : attr_of(self, "controls"));
        },
        "The control table for the running platform: windows_controls on win32 when there are any, else "
        "controls.");
    add_property(
        cls, "default_mode",
        [](py::handle self) {
            // Stays null until the first default mode is found. The loop runs on after that, so
            // the error text can give the true count, whether no mode is marked or two are.
            py::object found;
            std::size_t count = 0;
            for (py::handle mode : modes_of(self)) {
                if (!truth_of(attr_of(mode, "is_default"))) continue;
                // modes_of returns a temporary list, so found takes its own reference to outlive
                // it.
                if (!found) found = py::reinterpret_borrow<py::object>(mode);
                ++count;
            }
            if (count != 1) {
                PyErr_SetString(PyExc_RuntimeError,
                                zavo::cameras::default_mode_error_text(count, first_sku_repr(self)).c_str());
                throw py::error_already_set();
            }
            return CaptureModeResult(found);
        },
        "The one mode whose is_default is true; RuntimeError otherwise.");
    py::setattr(
        cls, "get_mode",
        py::cpp_function(
            [](py::handle self, const zavo::pyglue::StrArg& slug) {
                // Collects the slugs passed over on the way. If no mode matches, the list holds
                // all of them for the error message; with duplicate slugs the first mode is
                // returned.
                py::list slugs;
                for (py::handle mode : modes_of(self)) {
                    py::object mode_slug = attr_of(mode, "slug");
                    if (parking([&] { return mode_slug.equal(slug); })) return py::reinterpret_borrow<CaptureModeResult>(mode);
                    slugs.append(mode_slug);
                }
                throw py::key_error(zavo::cameras::get_mode_error_text(repr_of(slug), first_sku_repr(self), repr_of(slugs)));
            },
            py::name("get_mode"), py::is_method(cls), py::arg("slug"),
            "The first mode whose slug equals `slug`; KeyError listing every slug otherwise."));
    return cls;
}

// The constant a family's module binds: "ZAVO_ORLIN" for "orlin".
std::string family_constant(const std::string& family) {
    std::string name = "ZAVO_" + family;
    // toupper is undefined for negative values, which a plain char can hold, so the lambda takes
    // unsigned char.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
    return name;
}

py::tuple module_all(const std::vector<zavo::cameras::CameraFamily>& families) {
    std::vector<std::string> names = {"CameraControl", "CameraSpec", "CaptureMode", "REGISTRY", "spec_by_sku"};
    for (const auto& family : families) names.push_back(family_constant(family.name));
    // std::sort compares character codes, so capitals precede lower case and spec_by_sku ends up
    // after the ZAVO_ constants.
    std::sort(names.begin(), names.end());
    py::list out;
    for (const auto& name : names) out.append(name);
    return py::tuple(out);
}

}  // namespace

ZAVO_MODULE(camera_spec, m) {
    m.doc() = "Camera firmware classes: capture modes, camera controls, specs and the family registry.";
    const auto& families = zavo::cameras::camera_families();
    m.attr("__all__") = module_all(families);

    py::object capture_mode = make_capture_mode();
    m.attr("CaptureMode") = capture_mode;
    py::object camera_control = make_camera_control();
    m.attr("CameraControl") = camera_control;
    m.attr("CameraSpec") = make_camera_spec(capture_mode, camera_control);

    // The family modules import the types back from this module while it is still loading.
    py::list registry;
    for (const auto& family : families) {
        const std::string constant = family_constant(family.name);
        // Imports the family's module and binds its constant here, from where the next line reads
        // it back. REGISTRY therefore follows the order of camera_families().
        reexport(m, ("zavo_camera_sdk.cameras.zavo_" + family.name).c_str(), {constant.c_str()});
        registry.append(m.attr(constant.c_str()));
    }
    m.attr("REGISTRY") = py::tuple(registry);
    // The default for spec_by_sku is fixed at this point. Rebinding REGISTRY on the module later
    // does not change what a call without a registry searches.
    const py::object registry_default = m.attr("REGISTRY");

    m.def(
        "spec_by_sku",
        [](const zavo::pyglue::OptionalStr& sku, const zavo::pyglue::SpecRegistryArg& registry_arg) {
            // None and the empty string both end here, before the registry is looked at.
            if (!truth_of(sku)) return OptionalSpecResult(py::none());
            // Specs are tried in registry order, so if two claim the same SKU the earlier one is
            // returned. Listing the argument first lets any iterable serve as a registry,
            // including a generator.
            for (py::handle spec : parking([&] { return py::list(registry_arg); })) {
                const py::object skus = attr_of(spec, "skus");
                if (parking([&] { return PySequence_Contains(skus.ptr(), sku.ptr()); }) == 1)
                    return py::reinterpret_borrow<OptionalSpecResult>(spec);
                // PySequence_Contains returns 0 for absent and -1 for an error; only the second
                // leaves a Python error set, and it must be thrown before another Python call is
                // made.
                if (PyErr_Occurred()) throw py::error_already_set();
            }
            return OptionalSpecResult(py::none());
        },
        py::arg("sku"), py::arg_v("registry", registry_default, "REGISTRY"),
        "The first spec of `registry` whose skus contain `sku`; None for an empty SKU or one no spec claims.");
}
