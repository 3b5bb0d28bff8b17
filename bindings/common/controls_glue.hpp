#pragma once
// Glue between zavo::ControlOwner and the Python controls framework (zavo_camera_sdk._controls).
//
// Binding a C++ owner class:
//     py::module_::import("zavo_camera_sdk._controls");
//     py::class_<MyOwner, zavo::ControlOwner, py::smart_holder, MyOwnerTrampoline> cls(m, "MyOwner");
//     zavo::pyglue::expose_controls(cls, MyOwner::kSpecs);   // descriptors as class attributes
// A trampoline that lets Python subclasses add controls and override control_set derives from
// ControlOwnerTrampoline<MyOwner> (or ControlOwnerTrampoline<MyAbstractBase>).
#include <pybind11/pybind11.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "common/base_init.hpp"
#include "common/glue.hpp"
#include "common/trampoline.hpp"
#include "zavo/common/controls.hpp"

namespace zavo::pyglue {

namespace py = pybind11;

// ControlValue <-> Python: None, bool, int, float, str.
py::object control_value_to_python(const ControlValue& value);
// bool, int (saturating outside int64), float, str, None and number-like objects; nullopt otherwise.
std::optional<ControlValue> try_control_value_from_python(py::handle obj);
// As above; TypeError naming the object's type when it cannot be held.
ControlValue control_value_from_python(py::handle obj);

// The (value, name) pairs of an enumerated control, as a tuple.
py::tuple enum_values_to_python(const ControlSpec& spec);

// The descriptor (BoolControl, StrControl, IntControl or FloatControl) describing a C++ spec.
py::object control_descriptor(const ControlSpec& spec);
// The spec a Control record (descriptor or CameraControl) describes.
ControlSpec control_spec_from(py::handle control);
// True for descriptor objects (instances of the four descriptor kinds).
bool is_control_descriptor(py::handle obj);

// Attaches one descriptor per spec to a bound class, so that `cls.<name>` is the descriptor and
// `owner.<name>` reads the live value.
void expose_controls(py::handle cls, const std::vector<ControlSpec>& specs);

// Specs of the descriptors visible on a Python type: walks the MRO from the root, in each class's
// definition order; a redefinition keeps the first position, a name no longer bound to a
// descriptor is dropped.
std::vector<ControlSpec> control_specs_of_type(py::handle type);

// The descriptor declared for `spec` on the owner's type, or a fresh one made from the spec.
py::object descriptor_for(py::handle owner, const ControlSpec& spec);

// The value converted for a control: ValueError naming the control when Python hands an object
// that no control can hold.
ControlValue control_value_for(const ControlSpec& spec, py::handle value);

// Trampoline for C++ owner classes that Python may subclass: control_specs come from the
// descriptors of the Python class (which include the C++ class's exposed ones), and a Python
// override of control_set is honoured when C++ calls control_set.
template <class Base>
class ControlOwnerTrampoline : public Base, public py::trampoline_self_life_support {
public:
    using Base::Base;

    const std::vector<ControlSpec>& control_specs() const override {
        {
            std::lock_guard lock(specs_mutex_);
            if (specs_) return *specs_;
        }
        bool complete = false;
        auto built = std::make_shared<const std::vector<ControlSpec>>(build_specs(complete));
        std::lock_guard lock(specs_mutex_);
        if (specs_) return *specs_;
        if (complete) {
            specs_ = std::move(built);
            return *specs_;
        }
        // Not yet bound to its Python object (or the interpreter is gone): answer without caching,
        // keeping the answer alive for callers that hold on to it.
        provisional_.push_back(std::move(built));
        return *provisional_.back();
    }

    ControlValue control_set(const std::string& name, const ControlValue& value) override {
        if (interpreter_alive()) {
            auto applied = with_gil([&]() -> std::optional<ControlValue> {
                py::function override = python_override<Base>(this, "control_set");
                if (!override) return std::nullopt;
                return control_value_from_python(call_python(override, name, control_value_to_python(value)));
            });
            if (applied) return *applied;
        }
        return Base::control_set(name, value);
    }

private:
    std::vector<ControlSpec> build_specs(bool& complete) const {
        std::vector<ControlSpec> specs;
        if constexpr (!std::is_abstract_v<Base>) specs = Base::control_specs();
        if (!interpreter_alive()) return specs;
        auto python_specs = with_gil([&]() -> std::optional<std::vector<ControlSpec>> {
            py::handle self = python_self<Base>(this);
            if (!self) return std::nullopt;
            return control_specs_of_type(py::type::handle_of(self));
        });
        if (!python_specs) return specs;
        complete = true;
        for (auto& spec : *python_specs) {
            bool replaced = false;
            for (auto& existing : specs) {
                if (existing.name == spec.name) {
                    existing = spec;
                    replaced = true;
                    break;
                }
            }
            if (!replaced) specs.push_back(std::move(spec));
        }
        return specs;
    }

    mutable std::mutex specs_mutex_;
    mutable std::shared_ptr<const std::vector<ControlSpec>> specs_;
    mutable std::vector<std::shared_ptr<const std::vector<ControlSpec>>> provisional_;
};

}  // namespace zavo::pyglue
