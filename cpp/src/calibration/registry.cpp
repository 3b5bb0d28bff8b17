/*
 * Maps a kind name to the factory that builds a calibration from JSON. calibration_from_json reads
 * the name from the dict, looks up the factory and hands it the whole dict; one mutex guards the
 * map.
 */
#include "zavo/calibration/registry.hpp"

#include <map>
#include <mutex>

#include "dict_access.hpp"
#include "zavo/calibration/opencv_basic.hpp"
#include "zavo/calibration/opencv_fisheye.hpp"
#include "zavo/common/errors.hpp"
#include "zavo/common/repr.hpp"
#include "zavo/common/immortal.hpp"

namespace zavo::calibration {

namespace {
std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, Factory>& registry() {
    // Both kinds are in the map from its first use, so no registration call has to run first.
    static auto& r = immortal(std::map<std::string, Factory>{
        {kOpenCVBasicKind, &OpenCVBasicCalibration::from_json},
        {kOpenCVFisheyeKind, &OpenCVFisheyeCalibration::from_json},
    });
    return r;
}
}  // namespace

void register_kind(const std::string& kind, Factory factory) {
    std::lock_guard lock(registry_mutex());
    // A kind registered again replaces the earlier factory.
    registry()[kind] = std::move(factory);
}

std::vector<std::string> registered_kinds() {
    std::lock_guard lock(registry_mutex());
    std::vector<std::string> kinds;
    for (const auto& [k, f] : registry()) kinds.push_back(k);
    return kinds;
}

std::string dict_kind(const Json& dict) {
    const Json& kind = detail::member(dict, "polymorphic_name", "the calibration");
    if (!kind.is_string())
        throw TypeError("calibration dict: 'polymorphic_name' must be a str, got " + detail::json_type_name(kind));
    return kind.as_string();
}

std::shared_ptr<Calibration> calibration_from_json(const Json& dict) {
    const std::string kind = dict_kind(dict);
    Factory factory;
    {
        std::lock_guard lock(registry_mutex());
        auto it = registry().find(kind);
        // The factory is copied out and called after the lock ends. registered_kinds below takes
        // the same non-recursive mutex, so holding it there would deadlock.
        if (it != registry().end()) factory = it->second;
    }
    if (!factory)
        throw ValueError("unknown calibration kind " + py_repr(kind) + "; registered kinds: " +
                         py_repr_str_list(registered_kinds()));
    return factory(dict);
}

}  // namespace zavo::calibration
