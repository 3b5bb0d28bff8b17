#pragma once
// What a bound extension point does when a Python subclass skips the base __init__. One rule,
// chosen by what the base keeps:
//
// - A base that keeps no state (its C++ part holds nothing the subclass could pass in) is built
//   for the subclass: its metaclass comes from make_stateless_base_metaclass, and calling the
//   class builds every C++ part whose __init__ did not run, once the subclass's __init__ has
//   returned. The instance then works with the base's defaults.
//       py::object meta = make_stateless_base_metaclass("BaseType", "zavo_camera_sdk.area.base");
//       py::class_<Base, Trampoline, py::smart_holder>(m, "Base", py::metaclass(meta));
//
// - A base that keeps state (controls, a configuration given to its constructor) is never built
//   behind the subclass's back: guard_base_init() makes every bound member and control descriptor
//   raise TypeError "<Class>: call the base __init__ first (super().__init__()) — '<name>' is
//   not usable before it has run" while the C++ part is missing, and pybind11 refuses an instance
//   whose base __init__ never ran.
//       py::class_<Base, Trampoline, py::smart_holder>(m, "Base", guard_base_init());
#include <pybind11/pybind11.h>

namespace zavo::pyglue {

namespace py = pybind11;

// A metaclass named `name` in module `module`, derived from pybind11's, for bases that keep no
// state: calling a class of it builds the C++ parts the object's __init__ skipped (only when the
// object is an instance of that class, as type.__call__ runs __init__ only then).
py::object make_stateless_base_metaclass(const char* name, const char* module);

// Class attribute of a base that keeps state; Python subclasses, bound or not, inherit it. Plain
// Python attributes stay usable before the base __init__.
py::custom_type_setup guard_base_init();

// True when every bound C++ part of a pybind11 instance has been built (its base __init__ ran).
bool cpp_parts_built(py::handle obj);

// The TypeError of a member `what` used before the base __init__ of self's class has run.
[[noreturn]] void raise_base_init_missing(py::handle self, const char* what);

// The constructor (__init__) of an extension point whose C++ part depends on the Python object
// being built (its class, the descriptors of a Python subclass): make(self, args...) returns the
// new C++ object, which becomes the object's C++ part at once, then finish(self) runs on the
// usable object. Bound as py::init binds a factory, so a Python subclass's super().__init__(...)
// reaches it; the argument types are given, the rest deduced:
//     def_init_for_self<py::handle>(cls, [](py::handle self, py::handle mode) { return new Trampoline(...); },
//                                   [](py::handle self) { ... }, py::kw_only(), py::arg("mode") = py::none());
template <class... Args, class Class, class Make, class Finish, class... Extra>
void def_init_for_self(Class& cls, Make make, Finish finish, const Extra&... extra) {
    cls.def(
        "__init__",
        [make, finish](py::detail::value_and_holder& v_h, Args... args) {
            py::handle self(reinterpret_cast<PyObject*>(v_h.inst));
            py::detail::initimpl::construct<Class>(v_h, make(self, std::forward<Args>(args)...),
                                                   Py_TYPE(v_h.inst) != v_h.type->type);
            // finish may use the object as its C++ type; a shared_ptr from make has built its holder
            if (!v_h.holder_constructed()) v_h.type->init_instance(v_h.inst, nullptr);
            finish(self);
        },
        py::detail::is_new_style_constructor(), extra...);
}

// The C++ object of `self`, or that TypeError naming `what` when its base __init__ has not run.
template <class T>
T& built_self(py::handle self, const char* what) {
    if (!cpp_parts_built(self)) raise_base_init_missing(self, what);
    return self.cast<T&>();
}

}  // namespace zavo::pyglue
