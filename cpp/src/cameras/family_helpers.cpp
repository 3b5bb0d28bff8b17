#include "zavo/cameras/families.hpp"

namespace zavo::cameras {

CameraControlSpec camera_control(ControlSpec control, std::optional<std::string> auto_companion,
                                 bool updatable_by_auto) {
    CameraControlSpec out;
    out.control = std::move(control);
    out.auto_companion = std::move(auto_companion);
    out.updatable_by_auto = updatable_by_auto;
    return out;
}

ControlSpec int_number_spec(std::string name, std::string label, std::int64_t min, std::int64_t max,
                            std::int64_t step, std::int64_t default_value, std::string unit) {
    ControlSpec spec;
    spec.name = std::move(name);
    spec.label = std::move(label);
    spec.kind = "number";
    spec.value_type = "int";
    spec.min = static_cast<double>(min);
    spec.max = static_cast<double>(max);
    spec.step = static_cast<double>(step);
    spec.default_value = default_value;
    spec.unit = std::move(unit);
    return spec;
}

ControlSpec int_menu_spec(std::string name, std::string label, std::int64_t min, std::int64_t max,
                          std::int64_t default_value, std::vector<std::pair<std::int64_t, std::string>> entries) {
    ControlSpec spec = int_number_spec(std::move(name), std::move(label), min, max, 1, default_value);
    spec.kind = "enum";
    for (auto& [value, text] : entries) {
        spec.enum_values.emplace_back(std::piecewise_construct,
                                      std::forward_as_tuple(std::in_place_type<std::int64_t>, value),
                                      std::forward_as_tuple(std::move(text)));
    }
    return spec;
}

ControlSpec boolean_spec(std::string name, std::string label, bool default_on) {
    // The tables give booleans as 0..1 integers, as the device reports them.
    ControlSpec spec = int_number_spec(std::move(name), std::move(label), 0, 1, 1, default_on ? 1 : 0);
    spec.kind = "boolean";
    spec.value_type = "bool";
    return spec;
}

void add_modes(std::vector<CaptureModeSpec>& modes, std::int64_t width, std::int64_t height,
               const std::vector<double>& rates, const char* fourcc, bool stereo, bool supported) {
    for (double fps : rates) {
        CaptureModeSpec mode;
        mode.width = width;
        mode.height = height;
        mode.fps = fps;
        mode.fourcc = fourcc;
        mode.stereo = stereo;
        mode.is_supported = supported;
        modes.push_back(std::move(mode));
    }
}

const std::vector<const CameraSpecRecord*>& camera_registry() {
    static const std::vector<const CameraSpecRecord*> registry = {
        &zavo_orlin_spec(), &zavo_tirso_spec(), &zavo_pellan_spec(), &zavo_halden_spec(), &zavo_kestrin_spec()};
    return registry;
}

}  // namespace zavo::cameras
