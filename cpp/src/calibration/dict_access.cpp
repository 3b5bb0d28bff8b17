/*
 * Reads and writes the nested dict form of a calibration, turning malformed input into errors that
 * say where the problem is and what was expected. Readers build on one another: the type checks
 * come first, key lookup uses them, and the lens block and coefficient readers use both. Going the
 * other way, a distortion vector is reordered into named records. The `where` strings serve only
 * the error messages and never affect a result.
 */
#include "dict_access.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "zavo/common/errors.hpp"
#include "zavo/calibration/calibration.hpp"
#include "zavo/common/repr.hpp"

namespace zavo::calibration::detail {

// The names are Python's, so that messages match what the caller passed. A value that passes none
// of the tests is reported as a dict.
std::string json_type_name(const Json& value) {
    if (value.is_null()) return "None";
    if (value.is_bool()) return "bool";
    if (value.is_int()) return "int";
    if (value.is_float()) return "float";
    if (value.is_string()) return "str";
    if (value.is_array()) return "list";
    return "dict";
}

// Hands back the same reference it was given, so a check can be wrapped around a value in a return
// or call.
const Json& require_object(const Json& value, const std::string& where) {
    if (!value.is_object()) throw TypeError("calibration dict: " + where + " must be a dict, got " + json_type_name(value));
    return value;
}

namespace {

// What a required key of the calibration dict holds, for the error when it is missing.
std::string what_key_holds(std::string_view key) {
    static constexpr std::pair<std::string_view, std::string_view> kMeaning[] = {
        {"polymorphic_name", "the lens model: 'LENSMODEL_OPENCV8' or 'LENSMODEL_OPENCV_FISHEYE'"},
        {"image_size", "the eye size [width, height] in pixels"},
        {"cameras", "one camera entry per eye, left first"},
        {"intrinsics", "the eye's {'f', 'ar', 'cx', 'cy'}"},
        {"f", "the focal length in pixels"},
        {"ar", "the aspect ratio fy / fx"},
        {"cx", "the principal point's x in pixels"},
        {"cy", "the principal point's y in pixels"},
        {"extrinsics", "the right eye's pose: {'rotation': [rx, ry, rz], 'translation': [x, y, z]}"},
        {"rotation", "the Rodrigues rotation vector [rx, ry, rz]"},
        {"translation", "the translation [x, y, z] in metres"},
        {"model", "the lens block {'ptr_wrapper': {'data': {'parameters': {...}}}}"},
        {"ptr_wrapper", "{'data': {'parameters': {...}}}"},
        {"data", "{'parameters': {...}}"},
        {"parameters", "the coefficient records, {name: {'val': value, 'state': 0}}"},
        {"val", "the coefficient's value"},
    };
    // A linear scan is enough, since the text is needed only once a lookup has already failed.
    for (const auto& [name, meaning] : kMeaning)
        if (name == key) return " (" + std::string(meaning) + ")";
    // Coefficient names such as k1 are not in the table, so a key without an entry is described as
    // a coefficient record.
    return " (a distortion coefficient record {'val': value, 'state': 0})";
}

}  // namespace

// Checks that the parent is a dict before searching it, so callers can descend level by level
// without testing each one. The result refers to the stored value rather than a copy, so the dict
// must outlive it.
const Json& member(const Json& object, std::string_view key, const std::string& where) {
    require_object(object, where);
    const Json* found = object.find(key);
    if (!found)
        throw KeyError("calibration dict: " + where + " has no key " + py_repr(std::string(key)) + what_key_holds(key) +
                       "; pass a dict made by Calibration.to_dict()");
    return *found;
}

// A size of 0 means any length is accepted, so this cannot be used to insist on an empty list.
const Json::Array& require_array(const Json& value, const std::string& where, std::size_t size) {
    if (!value.is_array()) throw TypeError("calibration dict: " + where + " must be a list, got " + json_type_name(value));
    const auto& items = value.as_array();
    if (size != 0 && items.size() != size)
        throw ValueError("calibration dict: " + where + " must hold " + std::to_string(size) + " values, got " +
                         std::to_string(items.size()));
    return items;
}

// Checks the type only; use require_finite where NaN or infinity must be refused.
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
    // The range is tested on the value as read, before the cast, so narrowing to int cannot
    // overflow. 1048576 is the largest count accepted, and 0 is refused.
    if (v <= 0 || v > (1 << 20))
        throw ValueError("calibration dict: " + where + " must be a positive pixel count, got " + std::to_string(v));
    return static_cast<int>(v);
}

// Each member call checks the level above it, which leaves the innermost value unchecked; the last
// line covers that one.
const Json& lens_parameters(const Json& camera) {
    const Json& model = member(camera, "model", "a camera entry");
    const Json& wrapper = member(model, "ptr_wrapper", "'model'");
    const Json& data = member(wrapper, "data", "'ptr_wrapper'");
    const Json& params = member(data, "parameters", "'data'");
    return require_object(params, "'parameters'");
}

// A missing coefficient raises KeyError instead of counting as 0, unlike the writing side, which
// fills gaps with zeros.
double coefficient(const Json& parameters, std::string_view name) {
    const Json& record = member(parameters, name, "coefficient record");
    const Json& val = member(record, "val", "coefficient " + py_repr(name));
    return require_number(val, "coefficient " + py_repr(name));
}

// Row i holds names[i], so the caller's order decides the vector layout and the order of keys in
// the dict has no effect.
cv::Mat coefficient_column(const Json& parameters, std::span<const char* const> names) {
    cv::Mat D(static_cast<int>(names.size()), 1, CV_64F);
    for (std::size_t i = 0; i < names.size(); ++i) D.at<double>(static_cast<int>(i)) = coefficient(parameters, names[i]);
    return D;
}

Json coefficient_records(const cv::Mat& D_in, std::span<const char* const> memory_order,
                         std::span<const char* const> dict_order) {
    // Starting from zeros gives a short or empty distortion vector a full set of records.
    std::vector<double> d(memory_order.size(), 0.0);
    if (!D_in.empty()) {
        cv::Mat D;
        // Converting into a separate matrix accepts other element depths, leaves the input alone
        // and yields continuous data, which the reshape to one column needs. Row and column
        // vectors then read alike.
        D_in.convertTo(D, CV_64F);
        D = D.reshape(1, static_cast<int>(D.total()));
        // Both bounds matter: five values fill k1, k2, p1, p2, k3 of the pinhole order and leave
        // the rest at 0.0, while surplus values are dropped.
        for (int i = 0; i < static_cast<int>(d.size()) && i < D.rows; ++i) d[i] = D.at<double>(i);
    }
    Json out = Json::object();
    for (const char* name : dict_order) {
        // Finds where the name sits in memory order; for the pinhole model, k3 is third in the
        // dict but is read from d[4]. Each name in dict_order must also be in memory_order,
        // because the position is used as an index without a check.
        const auto at = std::find_if(memory_order.begin(), memory_order.end(),
                                     [&](const char* m) { return std::strcmp(m, name) == 0; });
        Json record = Json::object();
        record.set("val", d[static_cast<std::size_t>(at - memory_order.begin())]);
        record.set("state", 0);
        out.set(name, std::move(record));
    }
    return out;
}

// Absent and None both give nullopt, so the caller can keep its default, but a value of the wrong
// type still throws.
std::optional<double> optional_number(const Json& dict, const char* key) {
    const Json* value = dict.find(key);
    if (!value || value->is_null()) return std::nullopt;
    std::string where = "'";
    where.append(key).append("'");
    return require_number(*value, where);
}

// Only the type is checked here; the text is passed on without comparing it to the known modes.
std::optional<std::string> optional_fit_mode(const Json& dict) {
    const Json* value = dict.find(kCanvasFitModeControl);
    if (!value || value->is_null()) return std::nullopt;
    if (!value->is_string()) throw TypeError("calibration dict: 'canvas_fit_mode' must be a str");
    return value->as_string();
}

}  // namespace zavo::calibration::detail
