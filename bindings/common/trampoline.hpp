#pragma once
// What trampolines and bound extension points need from pybind11's internals, in one place: the
// Python object of a C++ instance, the Python override of a member and module constants read at
// the moment of use (what a skipped base __init__ leads to is in base_init.hpp).
//
// A trampoline method that the core may call on any thread:
//     int Trampoline::count() const override {
//         return override_or<int>(this, "count", [&] { return Base::count(); });
//     }
// The GIL is taken by a plain call for the Python part only; the fallback runs without it.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "common/gil.hpp"
#include "common/glue.hpp"

namespace zavo::pyglue {

namespace py = pybind11;

namespace detail_trampoline {
py::handle python_instance(const void* cpp, const std::type_info& type);
}

// The Python object of a C++ instance of the bound class Base (borrowed), or a null handle when
// it has none (yet or any more). GIL held.
template <class Base>
py::handle python_self(const Base* cpp) {
    return detail_trampoline::python_instance(static_cast<const void*>(cpp), typeid(Base));
}

// The Python override of `name` (a bound method) when the Python class of cpp defines one in
// place of the bound C++ member, else a null object. GIL held.
template <class Base>
py::function python_override(const Base* cpp, const char* name) {
    return parking([&] { return py::get_override(cpp, name); });
}

namespace detail_trampoline {
py::object attribute_override(py::handle self, py::handle base_type, const char* name);
}

// The attribute `name` as the Python class of cpp's object defines it, or as set on the instance
// (a bound method, a property's value, a plain value), when it is not the member the bound class
// Base provides; else a null object. Unlike python_override it also sees properties and plain
// attributes, and it never calls Base's own member. GIL held.
template <class Base>
py::object python_attribute_override(const Base* cpp, const char* name) {
    return detail_trampoline::attribute_override(python_self(cpp), py::type::of<Base>(), name);
}

namespace detail_trampoline {
// Marks, for its lifetime and on this thread, that the override of the attribute `name` of the
// object `cpp` is being read.
class OverrideRead {
public:
    OverrideRead(const void* cpp, const char* name) noexcept;
    ~OverrideRead();
    OverrideRead(const OverrideRead&) = delete;
    OverrideRead& operator=(const OverrideRead&) = delete;
    static bool active(const void* cpp, const char* name) noexcept;

private:
    const void* cpp_;
    const char* name_;
    const OverrideRead* outer_;
};
}  // namespace detail_trampoline

// use(attribute) with the GIL held when the Python class of cpp's object overrides the attribute
// `name` (see python_attribute_override), else fallback() without the GIL. A read of the same
// member of the same object inside that override (a property returning super().name) gets
// fallback(), the bound class's own member.
template <class R, class Base, class Use, class Fallback>
R attribute_override_or(const Base* cpp, const char* name, Use&& use, Fallback&& fallback) {
    if (interpreter_alive() && !detail_trampoline::OverrideRead::active(cpp, name)) {
        std::optional<R> out = with_gil([&]() -> std::optional<R> {
            const detail_trampoline::OverrideRead reading(cpp, name);
            py::object found = python_attribute_override(cpp, name);
            if (!found) return std::nullopt;
            return use(found);
        });
        if (out) return std::move(*out);
    }
    return fallback();
}

// The Python override of `name` called with args and its result cast to R, when the Python class
// defines one; fallback() otherwise. The GIL is held for the Python part only.
template <class R, class Base, class Fallback, class... Args>
R override_or(const Base* cpp, const char* name, Fallback&& fallback, Args&&... args) {
    if (interpreter_alive()) {
        bool found = false;
        if constexpr (std::is_void_v<R>) {
            with_gil([&] {
                py::function fn = python_override(cpp, name);
                if (!fn) return;
                found = true;
                call_python(fn, std::forward<Args>(args)...);
            });
            if (found) return;
        } else {
            std::optional<R> out = with_gil([&]() -> std::optional<R> {
                py::function fn = python_override(cpp, name);
                if (!fn) return std::nullopt;
                return from_python<R>(call_python(fn, std::forward<Args>(args)...));
            });
            if (out) return std::move(*out);
        }
    }
    return fallback();
}

// Sets the Python error of the C++ exception being handled through the registered translators.
void set_error_from_current_exception();

}  // namespace zavo::pyglue
