/*
 * Each override hands override_or the Python method name, the arguments and a lambda with the
 * explicitly qualified Base call, which is the fallback for a Python subclass that does not define
 * that method.
 */
#include "platform/_glue/platform_glue.hpp"

#include <pybind11/stl.h>

#include "common/trampoline.hpp"

namespace zavo::pyglue::platform {

std::optional<double> CameraControlsTrampoline::get(const std::string& name) {
    return override_or<std::optional<double>>(this, "get", [&] { return Base::get(name); }, name);
}

bool CameraControlsTrampoline::set(const std::string& name, double value) {
    return override_or<bool>(this, "set", [&] { return Base::set(name, value); }, name, value);
}

void CameraControlsTrampoline::close() {
    override_or<void>(this, "close", [&] { Base::close(); });
}

}  // namespace zavo::pyglue::platform
