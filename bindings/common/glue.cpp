#include "common/glue.hpp"

#include <Python.h>
#include <pybind11/numpy.h>

#include "zavo/common/errors.hpp"
#include "zavo/common/repr.hpp"

namespace zavo::pyglue {

namespace {

// pybind11 sets up its NumPy support once per module, on first use, in a helper that releases and
// retakes the GIL outside the parking frame; run here, it never runs first on a kit call.
void init_numpy() {
    py::detail::npy_api::get();
    py::detail::get_numpy_internals();
    py::dtype(py::buffer_info(nullptr, 1, "B", 0));  // the PEP 3118 format parser
}

}  // namespace

bool refuses_subinterpreter() {
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) return false;
    PyErr_SetString(PyExc_ImportError,
                    "zavo_camera_sdk runs in the main interpreter only; import it from the main interpreter, not a "
                    "subinterpreter");
    return true;
}

void init_module() {
    py::module_::import("zavo_camera_sdk._native");
    init_numpy();
}

namespace {

// The module as sys.modules holds it, imported only when it is not there yet: a read of an
// attribute at the call costs a dict lookup, not an import. An entry of None (an import the host
// blocked) goes through the import, which raises the ImportError.
py::module_ imported(const char* module) {
    return parking([&] {
        if (PyObject* found = PyImport_GetModule(py::str(module).ptr())) {
            if (found != Py_None) return py::reinterpret_steal<py::module_>(found);
            Py_DECREF(found);
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::module_::import(module);
    });
}

}  // namespace

py::object module_attr(const char* module, const char* name) { return attr_of(imported(module), name); }

py::object module_attr(const char* module, const char* name, py::handle fallback) {
    return attr_of(imported(module), name, fallback);
}

// A setting the module does not define, or sets to None, takes its default; one that is not a
// number is the user's mistake and says so; any other error (an interrupt included) propagates.
double module_constant(const char* module, const char* name, double fallback) {
    py::object value = module_attr(module, name, py::none());
    if (value.is_none()) return fallback;
    try {
        return from_python<double>(value);
    } catch (py::cast_error&) {
        throw zavo::TypeError(std::string(module) + "." + name + " must be a number of seconds, got " + repr_of(value));
    }
}

double module_constant(const char* module, const zavo::ModuleSetting& setting) {
    return module_constant(module, setting.name, setting.default_s);
}

std::string setting_text(const zavo::ModuleSetting& setting) {
    return std::string(setting.name) + " seconds (" + zavo::py_repr(setting.default_s) + " by default)";
}

void define_settings(py::module_& m, const std::string& doc, std::span<const zavo::ModuleSetting* const> settings) {
    std::string text = doc;
    text += "\n\nSettings (seconds; read at each use, so a host or a test may change them):";
    for (const zavo::ModuleSetting* setting : settings) {
        m.attr(setting->name) = setting->default_s;
        text += "\n  ";
        text += setting->name;
        text += " = ";
        text += zavo::py_repr(setting->default_s);
        text += ": ";
        text += setting->bounds;
        text += ".";
    }
    m.doc() = text;
}

void reexport(py::module_& m, const char* from, std::initializer_list<const char*> names) {
    for (const char* name : names) m.attr(name) = module_attr(from, name);
}

bool interpreter_alive() {
    if (!Py_IsInitialized()) return false;
#if PY_VERSION_HEX >= 0x030D0000
    return !Py_IsFinalizing();
#else
    return !_Py_IsFinalizing();
#endif
}

OwnedRef::OwnedRef(py::object obj)
    : obj_(new py::object(std::move(obj)), [](py::object* p) {
          drop_ref(p->release().ptr());
          delete p;
      }) {}

std::string type_name(py::handle obj) { return str_of(attr_of(py::type::handle_of(obj), "__name__")); }

void check_signals() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

void check_signals_without_gil() { with_gil(check_signals); }

}  // namespace zavo::pyglue
