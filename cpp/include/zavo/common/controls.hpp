#pragma once
// Runtime controls: descriptors declared per owner class, live values per owner.
// C++ owners list their descriptors in control_specs(); the Python binding
// (zavo_camera_sdk._controls) exposes them as class attributes, and Python subclasses declare
// theirs in the class body; both share this behaviour.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zavo {

// monostate stands for None (only ever stored raw).
using ControlValue = std::variant<std::monostate, bool, std::int64_t, double, std::string>;

class ControlCell;  // control_handle.hpp

struct ControlSpec {
    std::string name;
    std::string label;
    std::string kind;        // "number", "enum", "boolean"
    std::string value_type;  // "int", "float", "bool", "str"
    std::optional<double> min;
    std::optional<double> max;
    std::optional<double> step;
    ControlValue default_value;
    std::string unit;
    std::vector<std::pair<ControlValue, std::string>> enum_values;
};

ControlSpec bool_control(std::string name, bool default_value, std::string label);
ControlSpec str_control(std::string name, std::string default_value, std::string label,
                        std::vector<std::pair<std::string, std::string>> enum_values);
ControlSpec int_control(std::string name, std::int64_t default_value, std::string label, double min, double max,
                        double step = 1, std::string unit = {});
ControlSpec int_enum_control(std::string name, std::int64_t default_value, std::string label,
                             std::vector<std::pair<std::int64_t, std::string>> enum_values);
ControlSpec float_control(std::string name, double default_value, std::string label, double min, double max,
                          double step, std::string unit = {});

// Python's repr of a value: 'text', 3, 0.5, True, None.
std::string control_value_repr(const ControlValue& value);
// Clamps a number control's value into [min, max]; other values come back unchanged.
ControlValue clamp_control_value(const ControlSpec& spec, const ControlValue& value);

class ControlOwner {
public:
    virtual ~ControlOwner() = default;

    // Declared descriptors, in declaration order.
    virtual const std::vector<ControlSpec>& control_specs() const = 0;

    void seed_control_defaults();
    // Resolves, coerces, clamps into [min, max], stores and returns the stored value.
    virtual ControlValue control_set(const std::string& name, const ControlValue& value);
    ControlValue control_get(const std::string& name) const;
    const ControlSpec& resolve_control(const std::string& name) const;              // KeyError
    const ControlSpec* find_control(const std::string& name) const;                 // nullptr if unknown
    static ControlValue coerce(const ControlSpec& spec, const ControlValue& value);  // ValueError
    void store_control_raw(const std::string& name, ControlValue value);
    std::vector<std::pair<std::string, ControlValue>> controls_to_dict() const;

    // Typed reads of live values for C++ owners (a value never stored reads as its default).
    double control_double(const std::string& name) const;
    std::int64_t control_int(const std::string& name) const;
    bool control_bool(const std::string& name) const;
    std::string control_str(const std::string& name) const;

    // Stores the control's current value in `cell`, then every value stored under its name for as
    // long as the cell lives (the typed handles of control_handle.hpp read it).
    void attach_cell(const std::shared_ptr<ControlCell>& cell);

protected:
    // Coerce and clamp without storing.
    ControlValue coerce_and_clamp(const std::string& name, const ControlValue& value) const;

private:
    mutable std::mutex values_mutex_;
    std::vector<std::pair<std::string, ControlValue>> values_;
    std::vector<std::weak_ptr<ControlCell>> cells_;  // guarded by values_mutex_

    // Under values_mutex_.
    void feed_cells(const std::string& name, const ControlValue& value);
};

}  // namespace zavo
