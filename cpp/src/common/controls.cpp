/*
 * Describes named controls and keeps their values, and makes sure that what callers set fits the
 * spec. A set request is resolved by name, converted to the control's value type, checked against
 * the enum list, clamped to the bounds, stored and passed on to the attached cells. One mutex
 * guards both the values and the list of cells, so a cell sees changes in the order they are
 * stored. The typed getters read a copy of the stored value and convert it more leniently than a
 * set does, since raw stores skip the checks.
 */
#include "zavo/common/controls.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "zavo/common/control_handle.hpp"
#include "zavo/common/errors.hpp"
#include "zavo/common/repr.hpp"

namespace zavo {

namespace {

// Being noreturn lets the converters below end in a call to it without a return statement.
[[noreturn]] void refuse(const ControlSpec& spec, const std::string& expected, const ControlValue& value) {
    throw ValueError("control " + py_repr(spec.name) + " takes " + expected + "; got " + control_value_repr(value));
}

// The number is what gets tested; value is passed along only so that the message can show it.
double finite_or_refuse(const ControlSpec& spec, double number, const ControlValue& value) {
    if (!std::isfinite(number)) {
        throw ValueError("control " + py_repr(spec.name) + " takes a finite number; got " + control_value_repr(value));
    }
    return number;
}

// Nearest integer (halves away from zero), saturating at the int64 limits.
std::int64_t round_to_int(double number) {
    constexpr double lo = static_cast<double>(std::numeric_limits<std::int64_t>::min());
    // The int64 maximum has no exact double and becomes 2^63, one too large. That is why the test
    // below is >= : 2^63 itself must not reach llround. NaN passes both tests, so callers check
    // for finite input first.
    constexpr double hi = static_cast<double>(std::numeric_limits<std::int64_t>::max());
    if (number <= lo) return std::numeric_limits<std::int64_t>::min();
    if (number >= hi) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(std::llround(number));
}

// A bool is refused by the numeric controls: True is no size, rate or mode.
std::int64_t to_int(const ControlSpec& spec, const ControlValue& value) {
    if (std::holds_alternative<bool>(value)) refuse(spec, "an integer, not a bool", value);
    if (auto* i = std::get_if<std::int64_t>(&value)) return *i;
    // 2.5 becomes 3 and -2.5 becomes -3; infinity is refused here rather than saturated.
    if (auto* d = std::get_if<double>(&value)) return round_to_int(finite_or_refuse(spec, *d, value));
    // What is left is an empty value, since coerce turns text away before it calls this.
    refuse(spec, "an integer", value);
}

double to_double(const ControlSpec& spec, const ControlValue& value) {
    if (std::holds_alternative<bool>(value)) refuse(spec, "a number, not a bool", value);
    // Integers beyond 2^53 may lose their last digits here.
    if (auto* i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
    if (auto* d = std::get_if<double>(&value)) return finite_or_refuse(spec, *d, value);
    refuse(spec, "a number", value);
}

// Strict on purpose of the set path: 1 and 0 are refused, whereas control_bool accepts them when
// they are already stored.
bool to_bool(const ControlSpec& spec, const ControlValue& value) {
    if (auto* b = std::get_if<bool>(&value)) return *b;
    refuse(spec, "True or False", value);
}

bool same_number(const ControlValue& a, const ControlValue& b) {
    auto as_double = [](const ControlValue& v) -> std::optional<double> {
        if (auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
        if (auto* d = std::get_if<double>(&v)) return *d;
        if (auto* f = std::get_if<bool>(&v)) return *f ? 1.0 : 0.0;
        return std::nullopt;
    };
    // Two integers are compared exactly, because as doubles 9007199254740993 and 9007199254740992
    // would be equal. Mixed pairs go through double, so 2 matches 2.0; text and None match
    // nothing.
    if (auto* i = std::get_if<std::int64_t>(&a)) {
        if (auto* j = std::get_if<std::int64_t>(&b)) return *i == *j;
    }
    auto x = as_double(a);
    auto y = as_double(b);
    return x && y && *x == *y;
}

std::string enum_choices(const ControlSpec& spec) {
    std::string out;
    for (const auto& [value, label] : spec.enum_values) {
        if (!out.empty()) out += ", ";
        out += control_value_repr(value);
    }
    return out;
}

// Tests the converted value but reports the original. For an int enum of 0, 1 and 2, an input of
// 1.6 becomes 2 and passes, while 3.4 becomes 3 and is refused with "got 3.4". An empty list
// accepts everything.
void check_enum(const ControlSpec& spec, const ControlValue& coerced, const ControlValue& original) {
    if (spec.enum_values.empty()) return;
    for (const auto& entry : spec.enum_values) {
        const bool match = std::holds_alternative<std::string>(coerced)
                               ? entry.first == coerced
                               : same_number(entry.first, coerced);
        if (match) return;
    }
    refuse(spec, "one of " + enum_choices(spec), original);
}

// (value, label) pairs of an enum, each value held as T.
template <class T>
std::vector<std::pair<ControlValue, std::string>> enum_pairs(std::vector<std::pair<T, std::string>> in) {
    std::vector<std::pair<ControlValue, std::string>> out;
    out.reserve(in.size());
    for (auto& [value, label] : in) {
        // Naming T with in_place_type fixes which variant alternative holds the value, rather than
        // leaving that to the variant's converting constructor. The check and the cells depend on
        // it, as they look for an exact alternative.
        out.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::in_place_type<T>, std::move(value)),
                         std::forward_as_tuple(std::move(label)));
    }
    return out;
}

// The fields every kind of control sets.
ControlSpec base_control(std::string name, std::string label, const char* kind, const char* value_type,
                         ControlValue default_value) {
    ControlSpec spec;
    spec.name = std::move(name);
    spec.label = std::move(label);
    spec.kind = kind;
    spec.value_type = value_type;
    spec.default_value = std::move(default_value);
    return spec;
}

}  // namespace

// Error messages print values through this in Python notation, with an empty value as None.
std::string control_value_repr(const ControlValue& value) {
    struct Visitor {
        std::string operator()(std::monostate) const { return "None"; }
        std::string operator()(bool v) const { return py_repr(v); }
        std::string operator()(std::int64_t v) const { return py_repr(v); }
        std::string operator()(double v) const { return py_repr(v); }
        std::string operator()(const std::string& v) const { return py_repr(std::string_view(v)); }
    };
    return std::visit(Visitor{}, value);
}

ControlSpec bool_control(std::string name, bool default_value, std::string label) {
    return base_control(std::move(name), std::move(label), "boolean", "bool", default_value);
}

ControlSpec str_control(std::string name, std::string default_value, std::string label,
                        std::vector<std::pair<std::string, std::string>> enum_values) {
    // The kind is "enum" even with an empty list; check_enum then lets any text through, which
    // gives a free-text control.
    ControlSpec spec = base_control(std::move(name), std::move(label), "enum", "str", std::move(default_value));
    spec.enum_values = enum_pairs(std::move(enum_values));
    return spec;
}

namespace {

// The alternative held by default_value must agree with value_type, as it does in both callers:
// int64 for "int", double for "float". Bounds are doubles for both types. The default is stored as
// given and later seeded without clamping, so it has to lie within them.
ControlSpec number_control(std::string name, ControlValue default_value, std::string label, const char* value_type,
                           double min, double max, double step, std::string unit) {
    ControlSpec spec = base_control(std::move(name), std::move(label), "number", value_type, std::move(default_value));
    spec.min = min;
    spec.max = max;
    spec.step = step;
    spec.unit = std::move(unit);
    return spec;
}

}  // namespace

ControlSpec int_control(std::string name, std::int64_t default_value, std::string label, double min, double max,
                        double step, std::string unit) {
    return number_control(std::move(name), default_value, std::move(label), "int", min, max, step, std::move(unit));
}

// As an enum this is not clamped: a number outside the list is refused, not moved to the nearest
// entry.
ControlSpec int_enum_control(std::string name, std::int64_t default_value, std::string label,
                             std::vector<std::pair<std::int64_t, std::string>> enum_values) {
    ControlSpec spec = base_control(std::move(name), std::move(label), "enum", "int", default_value);
    spec.enum_values = enum_pairs(std::move(enum_values));
    return spec;
}

ControlSpec float_control(std::string name, double default_value, std::string label, double min, double max,
                          double step, std::string unit) {
    return number_control(std::move(name), default_value, std::move(label), "float", min, max, step, std::move(unit));
}

// Converts to the type in the spec, or throws. A number outside min and max passes, as bounds are
// left to clamp_control_value.
ControlValue ControlOwner::coerce(const ControlSpec& spec, const ControlValue& value) {
    const auto& type = spec.value_type;
    // Text is no number: an enum says which values it takes.
    if ((type == "int" || type == "float") && std::holds_alternative<std::string>(value))
        refuse(spec, spec.kind == "enum" ? "one of " + enum_choices(spec) : "a number, not a str", value);
    ControlValue out;
    if (type == "bool") {
        out = to_bool(spec, value);
    } else if (type == "int") {
        out = to_int(spec, value);
    } else if (type == "float") {
        out = to_double(spec, value);
    } else if (type == "str") {
        if (!std::holds_alternative<std::string>(value)) refuse(spec, "a string", value);
        out = value;
    } else {
        throw ValueError("control " + py_repr(spec.name) + " has the unknown value type " + py_repr(type));
    }
    // Has to follow the conversion, so that a double sent to an int enum is compared as the
    // integer it became.
    if (spec.kind == "enum") check_enum(spec, out, value);
    return out;
}

// Moves numbers to the nearest bound; an unset bound leaves that side open, and step is not
// applied. Enums, bools, text and None come back unchanged.
ControlValue clamp_control_value(const ControlSpec& spec, const ControlValue& value) {
    if (spec.kind != "number") return value;
    if (auto* d = std::get_if<double>(&value)) {
        double v = *d;
        if (spec.min && v < *spec.min) v = *spec.min;
        if (spec.max && v > *spec.max) v = *spec.max;
        return v;
    }
    if (auto* i = std::get_if<std::int64_t>(&value)) {
        std::int64_t v = *i;
        // Fractional bounds are rounded inwards, so the result stays inside: a minimum of 0.5
        // turns 0 into 1, and a maximum of 10.7 turns 11 into 10.
        if (spec.min && static_cast<double>(v) < *spec.min) v = round_to_int(std::ceil(*spec.min));
        if (spec.max && static_cast<double>(v) > *spec.max) v = round_to_int(std::floor(*spec.max));
        return v;
    }
    return value;
}

// Conversion comes first, because clamping leaves non-numbers alone and picks its branch by the
// held type. With an int control up to 255, 300.6 becomes 301 and then 255. Nothing is stored
// here.
ControlValue ControlOwner::coerce_and_clamp(const std::string& name, const ControlValue& value) const {
    const auto& spec = resolve_control(name);
    return clamp_control_value(spec, coerce(spec, value));
}

// Returns null for an unknown name, where resolve_control throws. The pointer leads into the list
// from control_specs() and is good only as long as that list is.
const ControlSpec* ControlOwner::find_control(const std::string& name) const {
    for (const auto& spec : control_specs()) {
        if (spec.name == name) return &spec;
    }
    return nullptr;
}

const ControlSpec& ControlOwner::resolve_control(const std::string& name) const {
    const auto& specs = control_specs();
    for (const auto& spec : specs) {
        if (spec.name == name) return spec;
    }
    // The list of names is built only on failure, so a successful lookup allocates nothing here.
    std::vector<std::string> names;
    for (const auto& spec : specs) names.push_back(spec.name);
    throw KeyError("no control named " + py_repr(name) + " — known controls: " + py_repr_str_list(names));
}

// Replaces all stored values, including earlier settings. The new list is put together before the
// lock is taken, and attached cells are brought back to the defaults under it.
void ControlOwner::seed_control_defaults() {
    std::vector<std::pair<std::string, ControlValue>> seeded;
    for (const auto& spec : control_specs()) seeded.emplace_back(spec.name, spec.default_value);
    std::lock_guard lock(values_mutex_);
    values_ = std::move(seeded);
    for (const auto& [name, value] : values_) feed_cells(name, value);
}

// Returns what was stored, which can differ from the request after rounding or clamping. If the
// value is refused, the exception leaves the old one in place.
ControlValue ControlOwner::control_set(const std::string& name, const ControlValue& value) {
    auto applied = coerce_and_clamp(name, value);
    store_control_raw(name, applied);
    return applied;
}

// Stores without conversion, enum check or clamping, so the value may have another type than the
// spec says; the getters and cells allow for that.
void ControlOwner::store_control_raw(const std::string& name, ControlValue value) {
    resolve_control(name);  // KeyError for a name that is not a control
    std::lock_guard lock(values_mutex_);
    // Must come before the move below, which would leave the cells with an emptied value.
    feed_cells(name, value);
    for (auto& entry : values_) {
        if (entry.first == name) {
            entry.second = std::move(value);
            return;
        }
    }
    // Reached when the name has no entry yet, for example before the defaults are seeded.
    values_.emplace_back(name, std::move(value));
}

void ControlOwner::attach_cell(const std::shared_ptr<ControlCell>& cell) {
    const auto& spec = resolve_control(cell->name());
    // Reading the current value and joining the list happen under one lock. Otherwise a store in
    // between would be missed, and the cell would stay out of date until the next one.
    std::lock_guard lock(values_mutex_);
    const ControlValue* current = &spec.default_value;
    for (const auto& entry : values_) {
        if (entry.first == spec.name) current = &entry.second;
    }
    cell->store(*current);
    // Cells whose handles are gone are cleared out at each attach, which keeps the list from
    // growing with dead entries.
    std::erase_if(cells_, [](const std::weak_ptr<ControlCell>& c) { return c.expired(); });
    cells_.push_back(cell);
}

// The caller must hold values_mutex_, as both callers do; this method doesn't lock it.
void ControlOwner::feed_cells(const std::string& name, const ControlValue& value) {
    for (const auto& weak : cells_) {
        // Locking the weak pointer keeps the cell alive during the store. The loop runs on after a
        // match, because several cells may follow one control.
        if (auto cell = weak.lock(); cell && cell->name() == name) cell->store(value);
    }
}

// A control without a stored value reads as its default. The result is a copy made under the lock,
// so later stores don't affect it.
ControlValue ControlOwner::control_get(const std::string& name) const {
    const auto& spec = resolve_control(name);
    std::lock_guard lock(values_mutex_);
    for (const auto& entry : values_) {
        if (entry.first == name) return entry.second;
    }
    return spec.default_value;
}

std::vector<std::pair<std::string, ControlValue>> ControlOwner::controls_to_dict() const {
    const auto& specs = control_specs();
    std::vector<std::pair<std::string, ControlValue>> out;
    out.reserve(specs.size());
    // One lock covers the whole loop, so the result is a single consistent snapshot. Its order is
    // that of the specs, not of the stored values.
    std::lock_guard lock(values_mutex_);
    for (const auto& spec : specs) {
        const ControlValue* found = nullptr;
        for (const auto& entry : values_) {
            if (entry.first == spec.name) {
                found = &entry.second;
                break;
            }
        }
        out.emplace_back(spec.name, found ? *found : spec.default_value);
    }
    return out;
}

double ControlOwner::control_double(const std::string& name) const {
    const auto value = control_get(name);
    if (auto* d = std::get_if<double>(&value)) return *d;
    if (auto* i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
    if (auto* b = std::get_if<bool>(&value)) return *b ? 1.0 : 0.0;
    // Only this getter accepts an empty value, as NaN; the integer, boolean and string getters
    // throw for it.
    if (std::holds_alternative<std::monostate>(value)) return std::numeric_limits<double>::quiet_NaN();
    throw TypeError("control " + py_repr(name) + " holds " + control_value_repr(value) + ", not a number");
}

std::int64_t ControlOwner::control_int(const std::string& name) const {
    const auto value = control_get(name);
    if (auto* i = std::get_if<std::int64_t>(&value)) return *i;
    if (auto* b = std::get_if<bool>(&value)) return *b ? 1 : 0;
    // The finite check is needed before round_to_int, which doesn't handle NaN. A stored 2.5 reads
    // as 3, and infinity throws.
    if (auto* d = std::get_if<double>(&value); d && std::isfinite(*d)) return round_to_int(*d);
    throw TypeError("control " + py_repr(name) + " holds " + control_value_repr(value) + ", not an integer");
}

// The classifier in bool_control_cell follows the same rules, so a change here belongs there too.
bool ControlOwner::control_bool(const std::string& name) const {
    const auto value = control_get(name);
    if (auto* b = std::get_if<bool>(&value)) return *b;
    if (auto* i = std::get_if<std::int64_t>(&value)) return *i != 0;
    if (auto* d = std::get_if<double>(&value)) return *d != 0.0;
    throw TypeError("control " + py_repr(name) + " holds " + control_value_repr(value) + ", not a boolean");
}

// Numbers and bools are not turned into text; they throw.
std::string ControlOwner::control_str(const std::string& name) const {
    const auto value = control_get(name);
    if (auto* s = std::get_if<std::string>(&value)) return *s;
    throw TypeError("control " + py_repr(name) + " holds " + control_value_repr(value) + ", not a string");
}

}  // namespace zavo
