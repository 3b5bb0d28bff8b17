#pragma once
// Types shared by the platform modules: the backend base (its methods are Python-level; the
// kit calls backends through Python attributes) and the control-handle trampoline.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "zavo/platform/camera_controls.hpp"

namespace zavo::pyglue::platform {

namespace py = pybind11;

struct PlatformBackend {
    virtual ~PlatformBackend() = default;
};

struct LinuxBackend : PlatformBackend {};

class PyCameraControls : public zavo::platform::CameraControls, public py::trampoline_self_life_support {
public:
    using Base = zavo::platform::CameraControls;
    std::optional<double> get(const std::string& name) override {
        PYBIND11_OVERRIDE(std::optional<double>, Base, get, name);
    }
    bool set(const std::string& name, double value) override { PYBIND11_OVERRIDE(bool, Base, set, name, value); }
    void close() override { PYBIND11_OVERRIDE(void, Base, close, ); }
};

inline py::module_ base_module() { return py::module_::import("zavo_camera_sdk.platform.base"); }

}  // namespace zavo::pyglue::platform
