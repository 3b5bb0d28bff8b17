#include "dict_access.hpp"

#include <cmath>

#include "zavo/common/errors.hpp"
#include "zavo/common/repr.hpp"

namespace zavo::calibration::detail {

std::string json_type_name(const Json& value) {
    if (value.is_null()) return "None";
    if (value.is_bool()) return "bool";
    if (value.is_int()) return "int";
    if (value.is_float()) return "float";
    if (value.is_string()) return "str";
    if (value.is_array()) return "list";
    return "dict";
}

const Json& require_object(const Json& value, const std::string& where) {
    if (!value.is_object()) throw TypeError("calibration dict: " + where + " must be a dict, got " + json_type_name(value));
    return value;
}

const Json& member(const Json& object, std::string_view key, const std::string& where) {
    require_object(object, where);
    const Json* found = object.find(key);
    if (!found) throw KeyError(std::string(key));
    return *found;
}

const Json::Array& require_array(const Json& value, const std::string& where, std::size_t size) {
    if (!value.is_array()) throw TypeError("calibration dict: " + where + " must be a list, got " + json_type_name(value));
    const auto& items = value.as_array();
    if (size != 0 && items.size() != size)
        throw ValueError("calibration dict: " + where + " must hold " + std::to_string(size) + " values, got " +
                         std::to_string(items.size()));
    return items;
}

double require_number(const Json& value, const std::string& where) {
    if (!value.is_number()) throw TypeError("calibration dict: " + where + " must be a number, got " + json_type_name(value));
    return value.as_double();
}

double require_finite(const Json& value, const std::string& where) {
    const double v = require_number(value, where);
    if (!std::isfinite(v)) throw ValueError("calibration dict: " + where + " must be finite, got " + py_repr(v));
    return v;
}

int require_int(const Json& value, const std::string& where) {
    if (!value.is_int()) throw TypeError("calibration dict: " + where + " must be an int, got " + json_type_name(value));
    const auto v = value.as_int();
    if (v <= 0 || v > (1 << 20))
        throw ValueError("calibration dict: " + where + " must be a positive pixel count, got " + std::to_string(v));
    return static_cast<int>(v);
}

const Json& lens_parameters(const Json& camera) {
    const Json& model = member(camera, "model", "a camera entry");
    const Json& wrapper = member(model, "ptr_wrapper", "'model'");
    const Json& data = member(wrapper, "data", "'ptr_wrapper'");
    const Json& params = member(data, "parameters", "'data'");
    return require_object(params, "'parameters'");
}

double coefficient(const Json& parameters, std::string_view name) {
    const Json& record = member(parameters, name, "coefficient record");
    const Json& val = member(record, "val", "coefficient " + py_repr(name));
    return require_number(val, "coefficient " + py_repr(name));
}

}  // namespace zavo::calibration::detail
