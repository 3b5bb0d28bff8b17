#include "common/base_init.hpp"

#include "common/controls_glue.hpp"
#include "common/trampoline.hpp"

namespace zavo::pyglue {

namespace {

bool is_dunder(PyObject* name) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(name, &n);
    if (!s) {
        PyErr_Clear();
        return false;
    }
    return n >= 4 && s[0] == '_' && s[1] == '_' && s[n - 2] == '_' && s[n - 1] == '_';
}

bool is_builtin_callable(PyObject* obj) { return obj && (PyCFunction_Check(obj) || PyInstanceMethod_Check(obj)); }

// True when the class attribute `name` reaches the C++ object: a bound method, a property with a
// bound getter or setter, or a control descriptor. Dunders (the base __init__ among them),
// static and class methods and plain class constants do not.
bool reaches_cpp_part(PyObject* self, PyObject* name) {
    if (!PyUnicode_Check(name) || is_dunder(name)) return false;
    PyObject* attr = _PyType_Lookup(Py_TYPE(self), name);  // borrowed
    if (!attr) return false;
    if (PyInstanceMethod_Check(attr)) return true;
    if (PyObject_TypeCheck(attr, &PyProperty_Type)) {
        for (const char* accessor : {"fget", "fset"}) {
            PyObject* fn = PyObject_GetAttrString(attr, accessor);
            if (!fn) {
                PyErr_Clear();
                continue;
            }
            const bool bound = is_builtin_callable(fn);
            Py_DECREF(fn);
            if (bound) return true;
        }
        return false;
    }
    try {
        return is_control_descriptor(attr);
    } catch (py::error_already_set&) {
        PyErr_Clear();
        return false;
    }
}

bool refuses_before_init(PyObject* self, PyObject* name) {
    try {
        if (cpp_parts_built(self)) return false;
    } catch (...) {
        return false;
    }
    return reaches_cpp_part(self, name);
}

void set_base_init_error(PyObject* self, PyObject* name) {
    try {
        raise_base_init_missing(self, py::str(name).cast<std::string>().c_str());
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (...) {
        set_error_from_current_exception();
    }
}

extern "C" PyObject* guarded_getattro(PyObject* self, PyObject* name) {
    if (refuses_before_init(self, name)) {
        set_base_init_error(self, name);
        return nullptr;
    }
    return PyObject_GenericGetAttr(self, name);
}

extern "C" int guarded_setattro(PyObject* self, PyObject* name, PyObject* value) {
    if (refuses_before_init(self, name)) {
        set_base_init_error(self, name);
        return -1;
    }
    return PyObject_GenericSetAttr(self, name, value);
}

// Builds the C++ part of each bound base whose __init__ was skipped, by calling that base's
// __init__ on the object.
void build_missing_cpp_parts(py::handle obj) {
    auto* inst = reinterpret_cast<py::detail::instance*>(obj.ptr());
    py::detail::values_and_holders parts(inst);
    for (const auto& part : parts) {
        if (part.holder_constructed() || parts.is_redundant_value_and_holder(part)) continue;
        call_method(py::handle(reinterpret_cast<PyObject*>(part.type->type)), "__init__", obj);
    }
}

// type.__call__ without pybind11's "__init__ must be called" refusal: the skipped parts are built.
extern "C" PyObject* stateless_base_meta_call(PyObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* self = PyType_Type.tp_call(type, args, kwargs);
    if (self == nullptr || !PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(type))) return self;
    try {
        build_missing_cpp_parts(self);
    } catch (py::error_already_set& e) {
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

[[noreturn]] void raise_base_init_missing(py::handle self, const char* what) {
    const auto type_name = from_python<std::string>(attr_of(py::type::handle_of(self), "__qualname__"));
    throw py::type_error(type_name + ": call the base __init__ first (super().__init__()) \xe2\x80\x94 '" + what +
                         "' is not usable before it has run");
}

py::custom_type_setup guard_base_init() {
    // Set before the type is readied, so that it gets __getattribute__ and __setattr__ slot
    // wrappers and Python subclasses inherit the guard as a plain C slot.
    return py::custom_type_setup([](PyHeapTypeObject* heap) {
        heap->ht_type.tp_getattro = &guarded_getattro;
        heap->ht_type.tp_setattro = &guarded_setattro;
    });
}

py::object make_stateless_base_metaclass(const char* name, const char* module) {
    py::handle pybind_meta(reinterpret_cast<PyObject*>(py::detail::get_internals().default_metaclass));
    py::object meta = call_python(py::handle(reinterpret_cast<PyObject*>(&PyType_Type)), name, py::make_tuple(pybind_meta),
                                  py::dict(py::arg("__module__") = module));
    reinterpret_cast<PyTypeObject*>(meta.ptr())->tp_call = &stateless_base_meta_call;
    PyType_Modified(reinterpret_cast<PyTypeObject*>(meta.ptr()));
    return meta;
}

bool cpp_parts_built(py::handle obj) {
    if (!obj || !py::detail::get_type_info(Py_TYPE(obj.ptr()))) return true;
    auto* inst = reinterpret_cast<py::detail::instance*>(obj.ptr());
    py::detail::values_and_holders parts(inst);
    for (const auto& part : parts) {
        if (!part.holder_constructed() && !parts.is_redundant_value_and_holder(part)) return false;
    }
    return true;
}

}  // namespace zavo::pyglue
