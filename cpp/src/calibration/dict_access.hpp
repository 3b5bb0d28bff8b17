#pragma once
// Checked reads of calibration dict members: KeyError when absent, TypeError for a wrong type,
// ValueError for a value out of its domain.
#include <string>
#include <string_view>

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

}  // namespace zavo::calibration::detail
