/*
 * Finds what Python has put in place of a bound C++ member and tracks which overrides are being
 * read. A lookup goes from the C++ address to its Python object, then compares the class's
 * attribute with the base's. A per-thread chain of marks lets a nested read of the same member be
 * recognised, so that it can fall back instead of recursing.
 */
#include "common/trampoline.hpp"

#include <cstring>

namespace zavo::pyglue {

namespace detail_trampoline {

py::handle python_instance(const void* cpp, const std::type_info& type) {
    const auto* info = py::detail::get_type_info(type);
    if (!info) return {};
    return py::detail::get_object_handle(cpp, info);
}

py::object attribute_override(py::handle self, py::handle base_type, const char* name) {
    if (!self) return {};
    py::object inst_dict = attr_of(self, "__dict__", py::none());
    const bool in_instance = !inst_dict.is_none() && inst_dict.contains(name);
    py::object defined = attr_of(py::type::handle_of(self), name, py::none());
    py::object base = attr_of(base_type, name, py::none());
    // Finding the very object the base provides means that the class overrides nothing; a name in
    // the instance's dictionary counts regardless.
    if (!in_instance && (defined.is_none() || defined.is(base))) return {};
    return attr_of(self, name);
}

namespace {
// Innermost override read of this thread (a plain pointer: nothing to destroy at thread exit).
thread_local const OverrideRead* innermost_read = nullptr;
}  // namespace

// Marks must end in reverse order of construction, since each restores the one it found.
OverrideRead::OverrideRead(const void* cpp, const char* name) noexcept : cpp_(cpp), name_(name), outer_(innermost_read) {
    innermost_read = this;
}

OverrideRead::~OverrideRead() { innermost_read = outer_; }

bool OverrideRead::active(const void* cpp, const char* name) noexcept {
    for (const OverrideRead* read = innermost_read; read; read = read->outer_)
        if (read->cpp_ == cpp && std::strcmp(read->name_, name) == 0) return true;
    return false;
}

}  // namespace detail_trampoline

void set_error_from_current_exception() { py::detail::try_translate_exceptions(); }

}  // namespace zavo::pyglue
