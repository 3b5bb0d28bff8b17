/*
 * Builds a metaclass whose call finishes an instance after Python has constructed it.
 * backend_meta_call runs the plain type call, that is __new__ and __init__, and then passes the
 * object to build_missing_cpp_parts; make_backend_metaclass derives the type from pybind11's
 * metaclass and installs that function.
 */
#include "inference/_glue/backend_metaclass.hpp"

#include "common/trampoline.hpp"

namespace zavo::pyglue::inference {

namespace {

extern "C" PyObject* backend_meta_call(PyObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* self = PyType_Type.tp_call(type, args, kwargs);
    if (self == nullptr) return nullptr;
    try {
        build_missing_cpp_parts(self);
    } catch (py::error_already_set& e) {
        // The new object is owned here, so each failure path releases it and returns null with a
        // Python error set. No C++ exception may escape into the interpreter.
        Py_DECREF(self);
        e.restore();
        return nullptr;
    } catch (...) {
        Py_DECREF(self);
        set_error_from_current_exception();
        return nullptr;
    }
    return self;
}

}  // namespace

py::object make_backend_metaclass() {
    py::handle pybind_meta = default_metaclass();
    py::object meta = py::handle(reinterpret_cast<PyObject*>(&PyType_Type))(
        "DepthInferenceMeta", py::make_tuple(pybind_meta), py::dict(py::arg("__module__") = "zavo_camera_sdk.inference.base"));
    reinterpret_cast<PyTypeObject*>(meta.ptr())->tp_call = &backend_meta_call;
    // Needed after writing a slot by hand, so that the interpreter drops what it cached for the
    // type.
    PyType_Modified(reinterpret_cast<PyTypeObject*>(meta.ptr()));
    return meta;
}

}  // namespace zavo::pyglue::inference
