// zavo_camera_sdk._controls: the Control record, the four descriptor kinds and ControlOwner.
//
// Control is a frozen, slotted dataclass so that records derived from it (CameraControl) copy
// with dataclasses.replace. The descriptor kinds derive from it through ControlDescriptor, which
// names a descriptor after its attribute and reads and writes the live value on the owner; the
// live values themselves live in the C++ owner.
#include <pybind11/pybind11.h>

#include <cmath>

#include "common/args.hpp"
#include "common/base_init.hpp"
#include "common/controls_glue.hpp"
#include "common/glue.hpp"
#include "zavo/common/controls.hpp"
#include "zavo/common/errors.hpp"
#include "zavo/common/repr.hpp"

// The Python types the controls take and give; the bindings' own checks decide what is accepted.
ZAVO_TYPED_OBJECT(LiveControlValue, "bool | int | float | str")
ZAVO_TYPED_OBJECT(NumberDefaultArg, "int | float | str")
ZAVO_TYPED_OBJECT(ControlKindArg, "typing.Literal['number', 'enum']")
ZAVO_TYPED_OBJECT(NumberKindArg, "typing.Literal['number']")
ZAVO_TYPED_OBJECT(EnumPairsArg, "collections.abc.Iterable[tuple[int | float | str, str]]")  // (value, label)
ZAVO_TYPED_OBJECT(StrEnumPairsArg, "collections.abc.Iterable[tuple[str, str]]")
ZAVO_TYPED_OBJECT(OwnerInstanceArg, "zavo_camera_sdk._controls.ControlOwner")
ZAVO_TYPED_OBJECT(OptionalOwnerInstanceArg, "zavo_camera_sdk._controls.ControlOwner | None")
ZAVO_TYPED_OBJECT(OwnerClassArg, "type")
ZAVO_TYPED_OBJECT(OptionalOwnerClassArg, "type | None")
ZAVO_TYPED_OBJECT(DescriptorList, "list[zavo_camera_sdk._controls.ControlDescriptor]")
ZAVO_TYPED_OBJECT(ControlValueDict, "dict[str, bool | int | float | str]")

namespace py = pybind11;
using zavo::ControlOwner;
using zavo::ControlSpec;
using zavo::ControlValue;
using namespace zavo::pyglue;

namespace {

// Set as __module__ on the classes built at run time below; Python shows it in their repr and uses
// it to find a class when pickling.
constexpr const char* kModule = "zavo_camera_sdk._controls";

// Writes through PyObject_GenericSetAttr, which goes past the __setattr__ that a frozen dataclass
// defines to raise FrozenInstanceError. A normal setattr would fail here, so init_descriptor and
// __set_name__ both fill the record this way.
void set_field(py::handle obj, const char* name, py::handle value) {
    if (PyObject_GenericSetAttr(obj.ptr(), py::str(name).ptr(), value.ptr()) != 0) throw py::error_already_set();
}

template <class F, class... Extra>
void add_method(py::handle cls, const char* name, F&& f, const Extra&... extra) {
    // is_method makes pybind11 wrap the function as an instance method, so that attribute access
    // binds self; a bare built-in function set on a class would be called without it.
    py::setattr(cls, name, py::cpp_function(std::forward<F>(f), py::name(name), py::is_method(cls), extra...));
}

// pybind11 treats a function named __init__ as the constructor of a bound C++ type; these classes
// are plain Python classes, so their __init__ is bound under another name.
template <class F, class... Extra>
void add_init(py::handle cls, F&& f, const Extra&... extra) {
    py::setattr(cls, "__init__",
                py::cpp_function(std::forward<F>(f), py::name("init_fields"), py::is_method(cls), extra...));
}

// Calls type(name, (base,), ns) to create the class. The empty __slots__ is needed because the
// base is slotted: a subclass that leaves it out gets a __dict__ on every instance.
py::object make_class(const char* name, py::handle base, const char* doc) {
    py::dict ns;
    ns["__slots__"] = py::tuple();
    ns["__module__"] = kModule;
    ns["__qualname__"] = name;
    ns["__doc__"] = doc;
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(name, py::make_tuple(base), ns);
}

// Builds the record with dataclasses.make_dataclass. A two-item entry is a required field and a
// three-item entry carries a default, so unit and enum_values have to stay last: dataclasses
// refuse a required field after one with a default.
py::object make_control_record() {
    py::object any = module_attr("typing", "Any");
    py::object str = module_attr("builtins", "str");
    py::object tuple = module_attr("builtins", "tuple");
    py::list fields;
    for (const char* f : {"name", "label", "kind", "value_type"}) fields.append(py::make_tuple(f, str));
    for (const char* f : {"min", "max", "step", "default"}) fields.append(py::make_tuple(f, any));
    fields.append(py::make_tuple("unit", str, py::str("")));
    fields.append(py::make_tuple("enum_values", tuple, py::tuple()));
    py::dict ns;
    ns["__module__"] = kModule;
    ns["__doc__"] =
        "One runtime control: name, label, kind ('number', 'enum', 'boolean'), value_type ('int', 'float', "
        "'bool', 'str'), range and step, default, unit and (value, label) pairs of an enum.";
    return call_python_with(module_attr("dataclasses", "make_dataclass"), py::make_tuple("Control", fields),
                            py::dict(py::arg("namespace") = ns, py::arg("frozen") = true, py::arg("slots") = true));
}

// Plain dict of every field of a Control record (CameraControl included); tuples become lists.
py::dict control_to_dict(py::handle self) {
    py::dict out;
    // The fields are asked from the instance rather than listed here, which is how fields added by
    // a derived record get into the dict.
    for (py::handle field : call_python(module_attr("dataclasses", "fields"), self)) {
        auto name = from_python<std::string>(attr_of(field, "name"));
        py::object value = attr_of(self, name.c_str());
        if (py::isinstance<py::tuple>(value)) {
            py::list items;
            for (py::handle item : value) {
                // Pairs inside a tuple are converted as well: ((0, 'Off'), (1, 'On')) becomes [[0,
                // 'Off'], [1, 'On']]. Anything nested deeper than this keeps its type.
                if (py::isinstance<py::tuple>(item)) items.append(py::list(py::reinterpret_borrow<py::object>(item)));
                else items.append(item);
            }
            value = items;
        }
        out[py::str(name)] = value;
    }
    return out;
}

// Gets the C++ owner behind the object on which a descriptor is read or assigned. An object of
// another type raises a TypeError that names the control; built_self then covers an owner whose
// base __init__ has not run yet, again under the control's name.
ControlOwner& owner_of(py::handle instance, py::handle descriptor) {
    if (!py::isinstance<ControlOwner>(instance)) {
        throw py::type_error("control " + repr_of(attr_of(descriptor, "name")) +
                             " lives on a ControlOwner, not on " +
                             type_name(instance));
    }
    return built_self<ControlOwner>(instance, from_python<std::string>(attr_of(descriptor, "name")).c_str());
}

// Range and step of a number descriptor, as the declaring code wrote them: ints for IntControl
// (when integral), floats for FloatControl.
py::object range_value(py::handle value, bool as_int, const char* field) {
    if (value.is_none()) return py::none();
    auto v = try_control_value_from_python(value);
    double d = 0;
    // Both numeric alternatives are reduced to a double for the tests below, while v keeps the
    // exact integer; a value held as any other alternative raises TypeError.
    if (v && std::holds_alternative<std::int64_t>(*v)) d = static_cast<double>(std::get<std::int64_t>(*v));
    else if (v && std::holds_alternative<double>(*v)) d = std::get<double>(*v);
    else throw py::type_error(std::string(field) + " must be a number or None, not " +
                              type_name(value));
    if (std::isnan(d)) throw py::value_error(std::string(field) + " must not be nan");
    // Taken from the variant and not from d, because a double cannot represent every integer above
    // 2^53.
    if (as_int && std::holds_alternative<std::int64_t>(*v)) return py::int_(std::get<std::int64_t>(*v));
    // For an int control 5.0 becomes 5, while 0.5 falls through and stays a float. The 9.2e18
    // bound keeps the cast inside int64, whose maximum is about 9.22e18; an infinity fails the
    // bound too and is returned as a float.
    if (as_int && std::floor(d) == d && std::fabs(d) < 9.2e18) return py::int_(static_cast<std::int64_t>(d));
    return py::float_(d);
}

// Checks the caller's pairs and returns them as a tuple of (value, label) tuples, with each value
// coerced to the probe's value type and each label turned into a str. init_descriptor stores the
// result on the record and also copies it into the spec against which the default is checked.
py::tuple enum_pairs(py::handle pairs, const ControlSpec& probe) {
    py::list out;
    for (py::handle pair : pairs) {
        // A str is a sequence as well, so without its own test the two-character string 'ab' would
        // pass as the pair ('a', 'b').
        if (!py::isinstance<py::sequence>(pair) || py::isinstance<py::str>(pair) || py::len(pair) != 2)
            throw py::value_error("enum_values must hold (value, label) pairs; got " + py::repr(pair).cast<std::string>());
        py::sequence items = py::reinterpret_borrow<py::sequence>(pair);
        auto value = try_control_value_from_python(items[0]);
        if (!value) throw py::value_error("enum value " + py::repr(items[0]).cast<std::string>() + " is not a number or str");
        // The copy has kind 'number' and no enum values, so coerce applies the value type alone.
        // Membership cannot be tested yet, since the list of allowed values is still being built
        // in this loop.
        ControlSpec plain = probe;
        plain.kind = "number";
        plain.enum_values.clear();
        out.append(py::make_tuple(control_value_to_python(ControlOwner::coerce(plain, *value)), py::str(items[1])));
    }
    return py::tuple(out);
}

// Fills a descriptor's fields after checking them, with the default coerced to the value type.
void init_descriptor(py::handle self, const std::string& kind, const std::string& value_type, py::handle label,
                     py::handle min, py::handle max, py::handle step, py::handle default_value, py::handle unit,
                     py::handle enum_values) {
    // Decides whether whole-number bounds and steps are stored as Python ints; it depends on the
    // value type, so it holds for both kinds of IntControl.
    const bool as_int = value_type == "int";
    py::object lo = range_value(min, as_int, "min");
    py::object hi = range_value(max, as_int, "max");
    py::object st = range_value(step, as_int, "step");
    // The order is tested only when both ends are given, and min equal to max is accepted. NaN
    // would slip through this comparison, which is why range_value has to refuse it beforehand.
    if (!lo.is_none() && !hi.is_none() && from_python<double>(lo) > from_python<double>(hi))
        throw py::value_error("min " + py::repr(lo).cast<std::string>() + " is above max " + py::repr(hi).cast<std::string>());
    ControlSpec spec;
    // The attribute name is not known until __set_name__ runs, so this temporary spec carries the
    // label as its name, or an empty string when the label is None.
    spec.name = label.is_none() ? std::string() : py::str(label).cast<std::string>();
    spec.kind = kind;
    spec.value_type = value_type;
    py::tuple pairs = enum_pairs(enum_values, spec);
    // A string enum is exempt because StrControl may be declared without pairs: its enum_values
    // defaults to an empty tuple.
    if (kind == "enum" && value_type != "str" && pairs.empty())
        throw py::value_error("an enum control needs enum_values, (value, label) pairs");
    for (py::handle pair : pairs) {
        py::tuple p = py::reinterpret_borrow<py::tuple>(pair);
        // The core spec gets the values already coerced by enum_pairs, so the default is compared
        // with the same values that the record will show.
        spec.enum_values.emplace_back(control_value_from_python(p[0]), p[1].cast<std::string>());
    }
    auto given = try_control_value_from_python(default_value);
    if (!given) throw py::value_error("default " + py::repr(default_value).cast<std::string>() + " is not a control value");
    ControlValue coerced;
    try {
        // The spec is complete at this point, so the pairs gathered above take part in the check
        // of the default. The core's error is rethrown as a Python ValueError with an 'invalid
        // default: ' prefix.
        coerced = ControlOwner::coerce(spec, *given);
    } catch (const zavo::ValueError& e) {
        throw py::value_error(std::string("invalid default: ") + e.what());
    }
    // Fields are written only after the checks above, so a refused declaration leaves the record
    // unfilled. The name stays empty until Python calls __set_name__ for the class attribute.
    set_field(self, "name", py::str(""));
    set_field(self, "label", py::str(label));
    set_field(self, "kind", py::str(kind));
    set_field(self, "value_type", py::str(value_type));
    set_field(self, "min", lo);
    set_field(self, "max", hi);
    set_field(self, "step", st);
    // Holds the coerced default, not the object the caller passed, so its type follows value_type.
    set_field(self, "default", control_value_to_python(coerced));
    set_field(self, "unit", unit.is_none() ? py::str("") : py::str(unit));
    set_field(self, "enum_values", pairs);
}

// Returns the kind as a string or raises ValueError. IntControl passes allow_enum as true and
// takes 'number' or 'enum'; FloatControl passes false and takes 'number' alone.
std::string number_kind(py::handle kind, bool allow_enum) {
    auto k = py::str(kind).cast<std::string>();
    if (k == "number" || (allow_enum && k == "enum")) return k;
    throw py::value_error("kind must be " + std::string(allow_enum ? "'number' or 'enum'" : "'number'") + "; got " +
                          py::repr(kind).cast<std::string>());
}

// The __doc__ of a descriptor kind: on the class, the kind's own text; on a descriptor, one line
// made from its fields, which help() of an owner class shows for the control.
struct ControlDoc {
    // The text that __get__ returns when __doc__ is read on the class rather than on a descriptor.
    std::string class_doc;
};

// Builds the help line from the record's current fields, skipping those that are None or empty. An
// int control with label Gain, min 0, max 10, step 1, unit dB and default 5 gives "Gain: an
// integer from 0 to 10 in steps of 1, in dB; default 5." followed by the closing sentence about
// the live value.
std::string describe_control(py::handle d) {
    auto text = [](py::handle v) { return py::repr(v).cast<std::string>(); };
    const std::string label = py::str(d.attr("label")).cast<std::string>();
    const std::string kind = py::str(d.attr("kind")).cast<std::string>();
    const std::string value_type = py::str(d.attr("value_type")).cast<std::string>();
    std::string out = label.empty() ? std::string() : label + ": ";
    if (kind == "boolean") {
        out += "True or False";
    } else if (kind == "enum") {
        out += "one of ";
        bool first = true;
        for (py::handle pair : d.attr("enum_values")) {
            py::tuple p = py::reinterpret_borrow<py::tuple>(pair);
            // An integer enum may hold its values as floats (0.0): shown as the integers they are.
            py::object value = value_type == "int" ? py::object(py::int_(p[0])) : py::reinterpret_borrow<py::object>(p[0]);
            out += (first ? "" : ", ") + text(value);
            // The label is left out only for a string enum whose value equals it: ('auto', 'auto')
            // shows as 'auto', while ('auto', 'Automatic') shows as 'auto' (Automatic).
            if (value_type != "str" || !p[0].equal(p[1])) out += " (" + py::str(p[1]).cast<std::string>() + ")";
            first = false;
        }
    } else {
        out += value_type == "int" ? "an integer" : "a number";
        py::object lo = d.attr("min"), hi = d.attr("max"), step = d.attr("step");
        if (!lo.is_none()) out += " from " + text(lo);
        if (!hi.is_none()) out += " to " + text(hi);
        if (!step.is_none()) out += " in steps of " + text(step);
        const std::string unit = py::str(d.attr("unit")).cast<std::string>();
        if (!unit.empty()) out += ", in " + unit;
    }
    return out + "; default " + text(d.attr("default")) + ". Reading it on an instance gives the live value.";
}

// Replaces the class's docstring by a ControlDoc holding it.
void use_control_doc(py::handle cls) {
    // make_class put the text into the class's own __dict__, so this lookup finds the plain string
    // that is then moved into the ControlDoc.
    py::object doc = cls.attr("__dict__")["__doc__"];
    // py::cast works only for a type already registered with pybind11, so bind_descriptors has to
    // bind _ControlDoc before it makes the first descriptor class.
    py::setattr(cls, "__doc__", py::cast(ControlDoc{doc.cast<std::string>()}));
}

// One descriptor kind: a class below ControlDescriptor with its own __init__, published on the module.
template <class Init, class... Extra>
void add_descriptor_kind(py::module_& m, py::handle descriptor, const char* name, const char* doc, Init&& init,
                         const Extra&... extra) {
    py::object cls = make_class(name, descriptor, doc);
    add_init(cls, std::forward<Init>(init), extra...);
    use_control_doc(cls);
    m.attr(name) = cls;
}

// Derives ControlDescriptor from the Control record, gives it the attribute protocol, and then
// derives the concrete kinds, which add their own __init__ and text. A descriptor holds only the
// declaration and is shared by all instances of the owner class; __get__ and __set__ pass the live
// value to and from the owner under the descriptor's name.
void bind_descriptors(py::module_& m, py::handle control) {
    py::class_<ControlDoc>(m, "_ControlDoc", "The __doc__ of the control descriptor kinds.")
        .def("__get__", [](const ControlDoc& self, py::handle instance, py::handle) -> py::object {
            // Python passes None as the instance when __doc__ is read on the class, and the
            // descriptor itself when it is read on a descriptor.
            if (instance.is_none()) return py::str(self.class_doc);
            return py::str(describe_control(instance));
        }, py::arg("instance"), py::arg("owner") = py::none());

    py::object descriptor = make_class(
        "ControlDescriptor", control,
        "Base of the control descriptors: declared as a class attribute of a ControlOwner, named after the "
        "attribute; reading it on an owner gives the live value, assigning it goes through control_set.");
    // Python calls __set_name__ while it creates the owner class, and this is where the empty name
    // left by init_descriptor is replaced by the attribute's name. Until then a read through
    // __get__ would look up an empty name.
    add_method(
        descriptor, "__set_name__",
        [](py::handle self, const OwnerClassArg&, py::str name) { set_field(self, "name", name); }, py::arg("owner"),
        py::arg("name"));
    add_method(
        descriptor, "__get__",
        [](py::object self, const OptionalOwnerInstanceArg& instance, const OptionalOwnerClassArg&) -> py::object {
            // Access on the owner class has no instance, so it yields the descriptor itself; this
            // keeps the declared range, default and label reachable from the class.
            if (instance.is_none()) return self;
            auto& owner = owner_of(instance, self);
            return control_value_to_python(owner.control_get(from_python<std::string>(attr_of(self, "name"))));
        },
        py::arg("instance"), py::arg("owner") = py::none());
    add_method(
        descriptor, "__set__",
        [](py::handle self, const OwnerInstanceArg& instance, const LiveControlValue& value) {
            // Called for its checks alone: an object that is no owner, or one whose base __init__
            // has not run, fails here with the control's name before control_set is looked up.
            owner_of(instance, self);
            // Calls the Python method by name and not the C++ owner directly, so a control_set
            // overridden in a Python subclass also sees plain attribute assignments.
            call_method(instance, "control_set", attr_of(self, "name"), value);
        },
        py::arg("instance"), py::arg("value"));
    use_control_doc(descriptor);
    m.attr("ControlDescriptor") = descriptor;

    add_descriptor_kind(
        m, descriptor, "BoolControl",
        "Boolean control: BoolControl(default=, label=). Takes True/False, numbers (non-zero is "
        "True) and the strings 'true'/'false', 'yes'/'no', 'on'/'off', '1'/'0'.",
        [](py::handle self, const LiveControlValue& default_value, const StrArg& label) {
            // A boolean has no range, step, unit or pairs, so these are passed as None or empty
            // and only the default needs coercing to bool.
            init_descriptor(self, "boolean", "bool", label, py::none(), py::none(), py::none(), default_value, py::str(""),
                            py::tuple());
        },
        py::kw_only(), py::arg("default"), py::arg("label") = "");

    add_descriptor_kind(
        m, descriptor, "StrControl",
        "String control: StrControl(default=, label=, enum_values=) with (value, label) pairs; a value outside "
        "enum_values is refused.",
        [](py::handle self, const StrArg& default_value, const StrArg& label, const StrEnumPairsArg& enum_values) {
            init_descriptor(self, "enum", "str", label, py::none(), py::none(), py::none(), default_value, py::str(""),
                            enum_values);
        },
        py::kw_only(), py::arg("default"), py::arg("label") = "", py::arg("enum_values") = py::tuple());

    add_descriptor_kind(
        m, descriptor, "IntControl",
        "Integer control: IntControl('number', default=, label=, min=, max=, step=[, unit=]) or "
        "IntControl('enum', default=, label=, enum_values=) with (number, label) pairs. Floats and numeric "
        "strings round to the nearest integer (halves away from zero); NaN and infinities are refused; an enum "
        "refuses values outside its pairs.",
        [](py::handle self, const ControlKindArg& kind, const NumberDefaultArg& default_value, const StrArg& label,
           const OptionalFloat& min, const OptionalFloat& max, const OptionalFloat& step, const StrArg& unit,
           const EnumPairsArg& enum_values) {
            const auto k = number_kind(kind, true);
            // A number steps by 1 unless told otherwise; an enum has no step.
            py::object st = step.is_none() && k == "number" ? py::object(py::int_(1)) : py::reinterpret_borrow<py::object>(step);
            init_descriptor(self, k, "int", label, min, max, st, default_value, unit, enum_values);
        },
        py::arg("kind") = "number", py::kw_only(), py::arg("default"), py::arg("label") = "",
        py::arg("min") = py::none(), py::arg("max") = py::none(), py::arg("step") = py::none(), py::arg("unit") = "",
        py::arg("enum_values") = py::tuple());

    add_descriptor_kind(
        m, descriptor, "FloatControl",
        "Real-valued control: FloatControl('number', default=, label=, min=, max=, step=[, unit=]). Takes "
        "numbers and numeric strings; NaN and infinities are refused.",
        [](py::handle self, const NumberKindArg& kind, const NumberDefaultArg& default_value, const StrArg& label,
           const OptionalFloat& min, const OptionalFloat& max, const OptionalFloat& step, const StrArg& unit) {
            // Unlike IntControl, no step is filled in: one that is left out stays None, and
            // describe_control then omits it.
            init_descriptor(self, number_kind(kind, false), "float", label, min, max, step, default_value, unit,
                            py::tuple());
        },
        py::arg("kind") = "number", py::kw_only(), py::arg("default"), py::arg("label") = "",
        py::arg("min") = py::none(), py::arg("max") = py::none(), py::arg("step") = py::none(), py::arg("unit") = "");
}

// Accepts a control by name or as a record. A name gives the reference returned by
// resolve_control, while a record is converted into the caller's scratch and a reference to that
// is returned, so scratch must outlive every use of the result.
const ControlSpec& spec_named(const ControlOwner& owner, py::handle control, ControlSpec& scratch) {
    if (py::isinstance<py::str>(control)) return owner.resolve_control(control.cast<std::string>());
    scratch = control_spec_from(control);
    return scratch;
}

// Methods take the instance as a handle, so that a call through super() before the base
// __init__ has run raises the same TypeError as an attribute read.
ControlOwner& owner(py::handle self, const char* what) { return built_self<ControlOwner>(self, what); }

// Exposes the core ControlOwner as a base class for Python. Apart from the constructor, each
// method takes self as a plain object and reaches the C++ instance through owner(), so a missing
// base __init__ is caught in one place. Values cross the border through control_value_to_python on
// the way out.
void bind_owner(py::module_& m) {
    py::class_<ControlOwner, ControlOwnerTrampoline<ControlOwner>, py::smart_holder>(
        m, "ControlOwner",
        "Base of every object with runtime controls. Declare descriptors (BoolControl, StrControl, IntControl, "
        "FloatControl) as class attributes; live values are kept per instance and are safe to read from any "
        "thread. A subclass's __init__ calls the base __init__ before it touches a control.",
        guard_base_init())
        .def(py::init<>())
        .def(
            "_seed_control_defaults", [](const OwnerInstanceArg& self) { owner(self, "_seed_control_defaults").seed_control_defaults(); },
            "Sets every declared control to its default.")
        .def(
            "controls",
            [](const OwnerInstanceArg& self) {
                py::list out;
                // The core works with specs, so each is turned back into the Python descriptor of
                // this instance, keeping the order of control_specs.
                for (const auto& spec : owner(self, "controls").control_specs()) out.append(descriptor_for(self, spec));
                return DescriptorList(std::move(out));
            },
            "The declared descriptors, base classes' first, each in declaration order.")
        .def(
            "controls_to_dict",
            [](const OwnerInstanceArg& self) {
                py::dict out;
                for (const auto& [name, value] : owner(self, "controls_to_dict").controls_to_dict())
                    out[py::str(name)] = control_value_to_python(value);
                return ControlValueDict(std::move(out));
            },
            "A new dict of control name to live value.")
        .def(
            "control_set",
            [](const OwnerInstanceArg& self, const StrArg& name_arg, const LiveControlValue& value) {
                const std::string name = str_arg(name_arg, "name");
                auto& o = owner(self, "control_set");
                // The spec is needed to convert the value on the next line, so an unknown name
                // raises KeyError before any conversion is tried.
                const auto& spec = o.resolve_control(name);
                // The result may differ from the value passed in: with max 10, setting 15 stores
                // 10 and returns 10.
                return LiveControlValue(control_value_to_python(o.control_set(name, control_value_for(spec, value))));
            },
            py::arg("name"), py::arg("value"),
            "Resolves (KeyError), coerces (ValueError), clamps a number into [min, max], stores and returns the "
            "stored value.")
        .def(
            "_resolve_control",
            [](const OwnerInstanceArg& self, const std::string& name) {
                return descriptor_for(self, owner(self, "_resolve_control").resolve_control(name));
            },
            py::arg("name"), "The descriptor of a control; KeyError for a name that is not a control.")
        .def(
            "_coerce",
            [](const OwnerInstanceArg& self, py::handle control, py::object value) -> py::object {
                ControlSpec scratch;
                const auto& spec = spec_named(owner(self, "_coerce"), control, scratch);
                const auto given = control_value_for(spec, value);
                const auto coerced = ControlOwner::coerce(spec, given);
                // When coercion changes nothing, the caller gets the very object it passed.
                // Variants compare by alternative as well as by value, so a double 3.0 and an
                // integer 3 count as different and the coerced value is returned as a new object.
                if (coerced == given) return value;
                return control_value_to_python(coerced);
            },
            py::arg("control"), py::arg("value"),
            "The value in the control's type (no clamping); ValueError when impossible. A coerced value comes "
            "back unchanged.")
        .def(
            "_store_control_raw",
            [](const OwnerInstanceArg& self, const std::string& name, py::handle value) {
                // Nothing is checked against the spec on this path, so the caller must pass a
                // value already in the control's type and range; _coerce provides the type but not
                // the clamping.
                owner(self, "_store_control_raw").store_control_raw(name, control_value_from_python(value));
            },
            py::arg("name"), py::arg("value"), "Stores a value unchanged: no coercion, no clamping.")
        .def(
            "control_get",
            [](const OwnerInstanceArg& self, const StrArg& name) {
                return LiveControlValue(
                    control_value_to_python(owner(self, "control_get").control_get(str_arg(name, "name"))));
            },
            py::arg("name"), "One live value.");
}

}  // namespace

// The order of the calls matters: the Control record must exist before the descriptor classes can
// derive from it. to_dict is set on the record itself, so the descriptors and other derived
// records inherit it.
ZAVO_MODULE(_controls, m) {
    m.doc() = "Runtime controls: the Control record, the descriptor kinds and ControlOwner.";
    py::object control = make_control_record();
    add_method(control, "to_dict", [](py::handle self) { return JsonDict(control_to_dict(self)); },
               "A plain dict of every field; tuples become lists.");
    m.attr("Control") = control;
    bind_descriptors(m, control);
    bind_owner(m);
}
