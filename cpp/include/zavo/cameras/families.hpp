#pragma once
// The camera family tables, built once on first use, and the registry in lookup order.
#include <string>
#include <vector>

#include "zavo/cameras/camera_spec.hpp"

// The one list of camera families, in lookup order: a SKU claimed twice resolves to the earlier
// family. A family `name` has its table, zavo_<name>_spec() in cpp/src/cameras/zavo_<name>.cpp, and
// its module zavo_camera_sdk.cameras.zavo_<name> (bindings/cameras/zavo_<name>.cpp) binding
// ZAVO_<NAME>. The declarations below, the registry and the camera_spec module derive from it.
#define ZAVO_CAMERA_FAMILIES(FAMILY) \
    FAMILY(orlin)                    \
    FAMILY(tirso)                    \
    FAMILY(pellan)                   \
    FAMILY(halden)                   \
    FAMILY(kestrin)

namespace zavo::cameras {

#define ZAVO_DECLARE_FAMILY_SPEC(name) const CameraSpecRecord& zavo_##name##_spec();
ZAVO_CAMERA_FAMILIES(ZAVO_DECLARE_FAMILY_SPEC)
#undef ZAVO_DECLARE_FAMILY_SPEC

struct CameraFamily {
    std::string name;  // "orlin": module zavo_orlin, constant ZAVO_ORLIN
    const CameraSpecRecord& (*spec)();
};

// ZAVO_CAMERA_FAMILIES as data, in its order.
const std::vector<CameraFamily>& camera_families();
// Their tables, in the same order.
const std::vector<const CameraSpecRecord*>& camera_registry();

// Word lists and rate ladder of the pellan table.
const std::vector<std::string>& pellan_lenses();
const std::vector<double>& pellan_mjpg_rates();

// Helpers shared by the tables.
CameraControlSpec camera_control(ControlSpec control, std::optional<std::string> auto_companion = std::nullopt,
                                 bool updatable_by_auto = true);
ControlSpec int_number_spec(std::string name, std::string label, std::int64_t min, std::int64_t max,
                            std::int64_t step, std::int64_t default_value, std::string unit = {});
ControlSpec int_menu_spec(std::string name, std::string label, std::int64_t min, std::int64_t max,
                          std::int64_t default_value, std::vector<std::pair<std::int64_t, std::string>> entries);
ControlSpec boolean_spec(std::string name, std::string label, bool default_on);
// Every prefix + word + suffix, prefix by prefix.
std::vector<std::string> sku_product(const std::vector<std::string>& prefixes, const std::vector<std::string>& words,
                                     const std::string& suffix);
// The UVC controls the families declare alike.
CameraControlSpec auto_exposure_control();
CameraControlSpec power_line_frequency_control();
// One mode per rate of `rates`, in that order.
void add_modes(std::vector<CaptureModeSpec>& modes, std::int64_t width, std::int64_t height,
               const std::vector<double>& rates, const char* fourcc, bool stereo, bool supported = true);
// Makes the one mode of this geometry, rate and fourcc among `modes` the family's default
// (std::logic_error when there is not exactly one).
void mark_default_mode(std::vector<CaptureModeSpec>& modes, std::int64_t width, std::int64_t height, double fps,
                       const char* fourcc);

}  // namespace zavo::cameras
