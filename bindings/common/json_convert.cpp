/*
 * Turns Python objects into the kit's Json values and back, by recursion over containers in both
 * directions. The to_json overloads start the walk at depth zero, and dict keys and text go
 * through helpers that reject what JSON cannot hold; from_json picks a Python type from the
 * alternative stored in the value. No state is kept between calls, and the caller must hold the
 * GIL throughout. Refusals made here are the kit's TypeError or ValueError, while errors raised by
 * Python itself travel as pybind11 exceptions.
 */
#include "common/json_convert.hpp"

#include "common/glue.hpp"
#include "zavo/common/errors.hpp"
#include "zavo/common/json.hpp"

namespace zavo::pyglue {

namespace {

// A str as UTF-8; one holding a lone surrogate has no UTF-8 form.
std::string utf8_text(py::handle s) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
    if (!text) {
        // The pending encode error has to go before repr runs, since Python calls must not start
        // with an error set. The repr escapes the surrogate, so the message itself can be encoded.
        PyErr_Clear();
        throw ValueError("a str holding a lone surrogate cannot be written as JSON text (got " + str_of(py::repr(s)) +
                         "); decode bytes with errors='replace' or pass plain text");
    }
    // The buffer belongs to the str object, so it is copied; passing the size keeps embedded NUL
    // characters.
    return std::string(text, static_cast<std::size_t>(size));
}

// bool is tested before int because it is a subclass of int: True must give "true", not "True".
// Different keys can give the same text (1 and "1"), and convert appends both.
std::string key_text(py::handle key) {
    if (py::isinstance<py::str>(key)) return utf8_text(key);
    if (key.is_none()) return "null";
    if (py::isinstance<py::bool_>(key)) return key.cast<bool>() ? "true" : "false";
    if (py::isinstance<py::int_>(key)) return str_of(key);
    if (py::isinstance<py::float_>(key)) return float_repr(key.cast<double>());
    throw TypeError("keys must be str, int, float, bool or None, not " + type_name(key));
}

// The root has depth 0 and each level adds one, so a value at depth 512 passes and one at 513 is
// refused. This also ends the walk of a list that contains itself.
Json convert(py::handle obj, int depth) {
    if (depth > 512) throw ValueError("object too deeply nested to convert to JSON");
    if (obj.is_none()) return Json();
    if (py::isinstance<py::bool_>(obj)) return Json(obj.cast<bool>());
    if (py::isinstance<py::int_>(obj)) {
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
        // -1 is both a valid value and the error mark, so only a pending error tells them apart.
        // Overflow returns -1 too, but sets no error.
        if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (!overflow) return Json(static_cast<std::int64_t>(value));
        // Beyond 64 bits: written as an integer all the same, as json.dumps does.
        py::object exact = py::reinterpret_steal<py::object>(PyNumber_Long(obj.ptr()));
        if (!exact) throw py::error_already_set();
        // The repr is taken from a plain int, as an int subclass may print itself differently.
        // 2**63 is the first positive value to come this way, as "9223372036854775808".
        return Json::big_int(py::repr(exact).cast<std::string>());
    }
    if (py::isinstance<py::float_>(obj)) return Json(obj.cast<double>());
    if (py::isinstance<py::str>(obj)) return Json(utf8_text(obj));
    if (py::isinstance<py::dict>(obj)) {
        Json::Object members;
        for (auto item : py::reinterpret_borrow<py::dict>(obj))
            members.emplace_back(key_text(item.first), convert(item.second, depth + 1));
        return Json(std::move(members));
    }
    if (py::isinstance<py::list>(obj) || py::isinstance<py::tuple>(obj)) {
        Json::Array items;
        for (auto item : obj) items.push_back(convert(item, depth + 1));
        return Json(std::move(items));
    }
    // NumPy scalars and other number-likes
    if (has_attr(obj, "dtype") && has_attr(obj, "item") && !has_attr(obj, "shape")) {
        return convert(call_method(obj, "item"), depth + 1);
    }
    // The length of the shape is the number of dimensions: a NumPy scalar has shape () and is
    // unwrapped by item(), while an array of shape (3,) has length 1 and ends in the TypeError
    // below.
    if (has_attr(obj, "dtype") && has_attr(obj, "item") && parking([&] { return py::len(attr_of(obj, "shape")); }) == 0) {
        return convert(call_method(obj, "item"), depth + 1);
    }
    if (has_attr(obj, "to_dict"))  // a calibration or record where its dict form belongs
        throw TypeError("Object of type " + type_name(obj) + " is not JSON serializable: pass its dict form, " +
                        type_name(obj) + ".to_dict()");
    throw TypeError("Object of type " + type_name(obj) + " is not JSON serializable");
}

// Text decoded as Python does for JSON: strict UTF-8 (the reader checked it) but lone surrogates
// from \u escapes kept.
py::str text(const std::string& s) {
    // A str that keeps a lone surrogate this way cannot go back through to_json, because utf8_text
    // refuses it.
    PyObject* out = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
    if (!out) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(out);
}

py::object big_int(const std::string& digits) {
    PyObject* number = PyLong_FromString(digits.c_str(), nullptr, 10);
    if (number) return py::reinterpret_steal<py::object>(number);
    // Constructing this takes the pending Python error, leaving none set while the new message is
    // built.
    py::error_already_set error;
    if (!error.matches(PyExc_ValueError)) throw error;
    // Python's limit on the digits of a text-to-int conversion (sys.set_int_max_str_digits)
    const std::size_t count = digits.size() - (digits[0] == '-' ? 1 : 0);
    throw ValueError("a JSON integer of " + std::to_string(count) + " digits cannot be read: " +
                     py::str(error.value()).cast<std::string>());
}

}  // namespace

Json to_json(py::handle obj) { return convert(obj, 0); }

// Only the kit's own two error types gain the argument name as a prefix; a Python error raised
// during the walk passes unchanged.
Json to_json(py::handle obj, std::string_view argument) {
    try {
        return convert(obj, 0);
    } catch (const TypeError& error) {
        throw TypeError(std::string(argument) + ": " + error.what());
    } catch (const ValueError& error) {
        throw ValueError(std::string(argument) + ": " + error.what());
    }
}

py::object from_json(const Json& value) {
    const auto& v = value.value();
    if (std::holds_alternative<std::monostate>(v)) return py::none();
    if (const bool* b = std::get_if<bool>(&v)) return py::bool_(*b);
    if (const std::int64_t* i = std::get_if<std::int64_t>(&v)) return py::int_(*i);
    if (value.is_big_int()) return big_int(value.big_int_digits());
    if (const double* d = std::get_if<double>(&v)) return py::float_(*d);
    if (const std::string* s = std::get_if<std::string>(&v)) return text(*s);
    if (const Json::Array* a = std::get_if<Json::Array>(&v)) {
        py::list out;
        for (const auto& item : *a) out.append(from_json(item));
        return out;
    }
    py::dict out;
    // Should a key occur twice, the later value replaces the earlier one.
    for (const auto& [k, item] : value.as_object()) out[text(k)] = from_json(item);
    return out;
}

}  // namespace zavo::pyglue
