#pragma once
// Checked reads of calibration dict members: KeyError when absent, TypeError for a wrong type,
// ValueError for a value out of its domain.
#include <opencv2/core.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zavo/common/controls.hpp"
#include "zavo/common/json.hpp"

namespace zavo::calibration::detail {

std::string json_type_name(const Json& value);
const Json& member(const Json& object, std::string_view key, const std::string& where);
const Json& require_object(const Json& value, const std::string& where);
const Json::Array& require_array(const Json& value, const std::string& where, std::size_t size = 0);
double require_number(const Json& value, const std::string& where);
double require_finite(const Json& value, const std::string& where);
int require_int(const Json& value, const std::string& where);
// The coefficient records of a camera entry's lens block.
const Json& lens_parameters(const Json& camera);
double coefficient(const Json& parameters, std::string_view name);
// The named coefficients of a lens block as an N x 1 CV_64F column, in the order given.
cv::Mat coefficient_column(const Json& parameters, std::span<const char* const> names);
// The lens block of a distortion vector: {name: {"val": v, "state": 0}} in `dict_order`, where
// D holds the values in `memory_order` (0.0 for those past its end).
Json coefficient_records(const cv::Mat& D, std::span<const char* const> memory_order,
                         std::span<const char* const> dict_order);
// A top-level key of the calibration dict that may be absent or None.
std::optional<double> optional_number(const Json& dict, const char* key);
std::optional<std::string> optional_fit_mode(const Json& dict);

}  // namespace zavo::calibration::detail
