/*
 * Converts control values and specs between their C++ and Python forms, one value or one whole
 * descriptor at a time. Going out, a ControlSpec becomes a frozen descriptor object that is set as
 * a class attribute; coming back, the descriptors found along a class's MRO are read field by
 * field into specs again. Both directions share the same value converters, so defaults and
 * enumeration values follow one set of type rules. The functions work on live Python objects and
 * so need the GIL held.
 */
#include "common/controls_glue.hpp"

#include <cfloat>
#include <cmath>
#include <limits>

#include "common/args.hpp"
#include "zavo/common/errors.hpp"
#include "zavo/common/repr.hpp"

namespace zavo::pyglue {

namespace {

// A class of zavo_camera_sdk._controls, read now (no Python state is kept across calls).
py::object controls_class(const char* name) { return module_attr("zavo_camera_sdk._controls", name); }

// Sets a field of a frozen record, as its own __init__ would.
void set_field(py::handle obj, const char* name, py::handle value) {
    if (PyObject_GenericSetAttr(obj.ptr(), py::str(name).ptr(), value.ptr()) != 0) throw py::error_already_set();
}

// Bounds are stored as double; for an int control a whole one is handed out as a Python int, so
// 10.0 reads as 10 while 0.5 stays a float. The 9.2e18 limit lies just under 2^63 (about 9.223e18)
// and keeps the cast to int64 defined; infinities and NaN also stay floats.
py::object number_field(const std::optional<double>& value, bool as_int) {
    if (!value) return py::none();
    if (as_int && std::isfinite(*value) && std::floor(*value) == *value && std::fabs(*value) < 9.2e18)
        return py::int_(static_cast<std::int64_t>(*value));
    return py::float_(*value);
}

// Uses the general value conversion and then narrows it: an int or bool is widened to double (True
// gives 1.0), and a str, though a valid control value, ends in the TypeError.
std::optional<double> optional_number(py::handle obj, const char* field) {
    if (obj.is_none()) return std::nullopt;
    auto value = try_control_value_from_python(obj);
    if (value) {
        if (auto* i = std::get_if<std::int64_t>(&*value)) return static_cast<double>(*i);
        if (auto* d = std::get_if<double>(&*value)) return *d;
        if (auto* b = std::get_if<bool>(&*value)) return *b ? 1.0 : 0.0;
    }
    throw py::type_error(std::string("control field '") + field + "' must be a number or None, not " +
                         type_name(obj));
}

// None and an empty string both come out as empty text, so the difference is lost on the way into
// a spec.
std::string text_field(py::handle obj) { return obj.is_none() ? std::string() : str_of(obj); }

}  // namespace

py::object control_value_to_python(const ControlValue& value) {
    if (auto* b = std::get_if<bool>(&value)) return py::bool_(*b);
    if (auto* i = std::get_if<std::int64_t>(&value)) return py::int_(*i);
    if (auto* d = std::get_if<double>(&value)) return py::float_(*d);
    if (auto* s = std::get_if<std::string>(&value)) return py::str(*s);
    return py::none();
}

std::optional<ControlValue> try_control_value_from_python(py::handle obj) {
    PyObject* p = obj.ptr();
    if (p == Py_None) return ControlValue{};
    // Must come before the int test: Python's bool is a subclass of int, so True would otherwise
    // be taken as 1.
    if (PyBool_Check(p)) return ControlValue{p == Py_True};
    if (is_numpy_bool(obj)) return ControlValue{truth_of(obj)};
    if (PyUnicode_Check(p)) return ControlValue{str_arg(obj, "a control value")};
    if (PyFloat_Check(p)) return ControlValue{PyFloat_AsDouble(p)};
    if (PyLong_Check(p) || PyIndex_Check(p)) {
        // __index__ may run Python code, hence the parking call. If it raises, the error is
        // cleared and the float conversion below gets its turn.
        py::object index = py::reinterpret_steal<py::object>(parking([&] { return PyNumber_Index(p); }));
        if (!index) {
            PyErr_Clear();
        } else {
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
            // For example, 2**63 becomes 9223372036854775808.0, while 10**400 makes
            // PyLong_AsDouble fail and gives DBL_MAX, or -DBL_MAX for -(10**400).
            if (overflow != 0) {  // beyond int64: its magnitude as a float, past a double's range its limit
                const double d = PyLong_AsDouble(index.ptr());
                if (d == -1.0 && PyErr_Occurred()) {
                    PyErr_Clear();
                    return ControlValue{overflow > 0 ? DBL_MAX : -DBL_MAX};
                }
                return ControlValue{d};
            }
            // -1 is also an ordinary value, so only -1 together with a pending Python error means
            // failure.
            if (!(v == -1 && PyErr_Occurred())) return ControlValue{static_cast<std::int64_t>(v)};
            PyErr_Clear();
        }
    }
    // Takes objects that offer only __float__, such as decimal.Decimal. The slot is tested first
    // so that other objects skip the call, and a failing __float__ counts as not convertible, with
    // its error cleared.
    if (Py_TYPE(p)->tp_as_number && Py_TYPE(p)->tp_as_number->nb_float) {
        const double d = parking([&] { return PyFloat_AsDouble(p); });
        if (!(d == -1.0 && PyErr_Occurred())) return ControlValue{d};
        PyErr_Clear();
    }
    return std::nullopt;
}

ControlValue control_value_from_python(py::handle obj) {
    if (auto value = try_control_value_from_python(obj)) return *value;
    throw py::type_error("a control value must be None, bool, int, float or str, not " +
                         type_name(obj));
}

bool is_control_descriptor(py::handle obj) { return py::isinstance(obj, controls_class("ControlDescriptor")); }

py::tuple enum_values_to_python(const ControlSpec& spec) {
    py::tuple pairs(spec.enum_values.size());
    for (std::size_t i = 0; i < spec.enum_values.size(); ++i) {
        pairs[i] = py::make_tuple(control_value_to_python(spec.enum_values[i].first), spec.enum_values[i].second);
    }
    return pairs;
}

py::object control_descriptor(const ControlSpec& spec) {
    const bool is_int = spec.value_type == "int";
    // A value_type other than bool, str or int, an empty one included, yields a FloatControl.
    py::object cls = controls_class(spec.value_type == "bool"  ? "BoolControl"
                                    : spec.value_type == "str" ? "StrControl"
                                    : is_int                   ? "IntControl"
                                                               : "FloatControl");
    // __new__ alone creates the object and its __init__ does not run, so each field has to be set
    // here; a field added to the Python record needs a line below as well.
    py::object obj = call_method(cls, "__new__", cls);
    set_field(obj, "name", py::str(spec.name));
    set_field(obj, "label", py::str(spec.label));
    set_field(obj, "kind", py::str(spec.kind));
    set_field(obj, "value_type", py::str(spec.value_type));
    set_field(obj, "min", number_field(spec.min, is_int));
    set_field(obj, "max", number_field(spec.max, is_int));
    set_field(obj, "step", number_field(spec.step, is_int));
    set_field(obj, "default", control_value_to_python(spec.default_value));
    set_field(obj, "unit", py::str(spec.unit));
    set_field(obj, "enum_values", enum_values_to_python(spec));
    return obj;
}

ControlSpec control_spec_from(py::handle control) {
    ControlSpec spec;
    spec.name = text_field(attr_of(control, "name"));
    spec.label = text_field(attr_of(control, "label"));
    spec.kind = text_field(attr_of(control, "kind"));
    spec.value_type = text_field(attr_of(control, "value_type"));
    spec.min = optional_number(attr_of(control, "min"), "min");
    spec.max = optional_number(attr_of(control, "max"), "max");
    spec.step = optional_number(attr_of(control, "step"), "step");
    // Throws TypeError for a default that no control value can hold, whereas None passes as the
    // empty value.
    spec.default_value = control_value_from_python(attr_of(control, "default"));
    spec.unit = text_field(attr_of(control, "unit"));
    py::object pairs = attr_of(control, "enum_values");
    if (!pairs.is_none()) {
        for (py::handle pair : pairs) {
            py::sequence items = py::reinterpret_borrow<py::sequence>(pair);
            if (items.size() != 2) throw py::value_error("enum_values must hold (value, label) pairs");
            spec.enum_values.emplace_back(control_value_from_python(items[0]), text_field(items[1]));
        }
    }
    return spec;
}

void expose_controls(py::handle cls, const std::vector<ControlSpec>& specs) {
    for (const auto& spec : specs) py::setattr(cls, spec.name.c_str(), control_descriptor(spec));
}

// The first pass fixes only the order of the names, the second looks up what each name means on
// the type itself. With a base defining gain and exposure, and a subclass redefining gain and
// adding gamma, the result is gain, exposure, gamma, with gain taken from the subclass.
std::vector<ControlSpec> control_specs_of_type(py::handle type) {
    std::vector<std::string> names;
    py::tuple mro = attr_of(type, "__mro__");
    // Counts down through an unsigned index: the test reads i before the decrement, so a length of
    // 3 visits 2, 1, 0 and stops.
    for (std::size_t i = mro.size(); i-- > 0;) {
        py::object items = call_method(attr_of(mro[i], "__dict__"), "items");
        for (py::handle item : items) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            if (!py::isinstance<py::str>(pair[0]) || !is_control_descriptor(pair[1])) continue;
            auto name = pair[0].cast<std::string>();
            bool seen = false;
            for (const auto& n : names) seen = seen || n == name;
            if (!seen) names.push_back(std::move(name));
        }
    }
    std::vector<ControlSpec> specs;
    for (const auto& name : names) {
        py::object attr = attr_of(type, name.c_str(), py::none());
        // The name may have been rebound lower down, for instance to None in a subclass, which
        // removes the control.
        if (!is_control_descriptor(attr)) continue;
        auto spec = control_spec_from(attr);
        // The attribute name wins over the descriptor's own name field, so one descriptor bound
        // under two names gives two distinct specs.
        spec.name = name;
        specs.push_back(std::move(spec));
    }
    return specs;
}

// Checks only that the type can be held; min, max, step and enum_values of the spec are not
// consulted here.
ControlValue control_value_for(const ControlSpec& spec, py::handle value) {
    if (auto v = try_control_value_from_python(value)) return *v;
    throw zavo::ValueError("control " + zavo::py_repr(spec.name) + " cannot take " + py::repr(value).cast<std::string>());
}

py::object descriptor_for(py::handle owner, const ControlSpec& spec) {
    py::object attr = attr_of(py::type::handle_of(owner), spec.name.c_str(), py::none());
    // The name must match too: a descriptor bound under another attribute name still carries its
    // own, so a fresh one is built from the spec instead.
    if (is_control_descriptor(attr) && text_field(attr_of(attr, "name")) == spec.name) return attr;
    return control_descriptor(spec);
}

}  // namespace zavo::pyglue
