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

// Lets a Python subclass of CameraControls override get, set and close when the core calls them.
class CameraControlsTrampoline : public zavo::platform::CameraControls, public py::trampoline_self_life_support {
public:
    using Base = zavo::platform::CameraControls;
    std::optional<double> get(const std::string& name) override;
    bool set(const std::string& name, double value) override;
    void close() override;
};

}  // namespace zavo::pyglue::platform
