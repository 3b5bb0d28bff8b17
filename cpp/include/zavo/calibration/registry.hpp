#pragma once
// Lens-model kinds known to the core, for C++ callers that build calibrations from dicts.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zavo/calibration/calibration.hpp"

namespace zavo::calibration {

// Builds a loaded, rectified calibration of one kind from a calibration dict.
using Factory = std::function<std::shared_ptr<Calibration>(const Json& dict)>;

void register_kind(const std::string& kind, Factory factory);
std::vector<std::string> registered_kinds();
// ValueError for an unknown kind, KeyError or TypeError for a malformed dict.
std::shared_ptr<Calibration> calibration_from_json(const Json& dict);

// Reads the kind of a calibration dict (TypeError when not an object or not a string, KeyError when absent).
std::string dict_kind(const Json& dict);

}  // namespace zavo::calibration
