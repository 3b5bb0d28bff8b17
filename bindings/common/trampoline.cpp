#include "common/trampoline.hpp"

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
    if (!in_instance && (defined.is_none() || defined.is(base))) return {};
    return attr_of(self, name);
}

}  // namespace detail_trampoline

void set_error_from_current_exception() { py::detail::try_translate_exceptions(); }

}  // namespace zavo::pyglue
