// Helpers the family tables share: control and mode builders, SKU lists.
#include "zavo/cameras/families.hpp"

#include <algorithm>
#include <iterator>
#include <stdexcept>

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
    return int_control(std::move(name), default_value, std::move(label), static_cast<double>(min),
                       static_cast<double>(max), static_cast<double>(step), std::move(unit));
}

ControlSpec int_menu_spec(std::string name, std::string label, std::int64_t min, std::int64_t max,
                          std::int64_t default_value, std::vector<std::pair<std::int64_t, std::string>> entries) {
    ControlSpec spec = int_enum_control(std::move(name), default_value, std::move(label), std::move(entries));
    // The bounds are given apart from the entries and may be wider: auto exposure spans 0 to 3 but
    // names just 1 and 3.
    spec.min = static_cast<double>(min);
    spec.max = static_cast<double>(max);
    spec.step = 1.0;
    return spec;
}

ControlSpec boolean_spec(std::string name, std::string label, bool default_on) {
    // The tables give booleans as 0..1 integers, as the device reports them.
    ControlSpec spec = int_number_spec(std::move(name), std::move(label), 0, 1, 1, default_on ? 1 : 0);
    // The spec is built as an integer first, so the 0 to 1 range, step 1 and integer default
    // remain after the kind changes.
    spec.kind = "boolean";
    spec.value_type = "bool";
    return spec;
}

// Words vary fastest: prefixes A and B, words 1 and 2 and suffix -X give A1-X, A2-X, B1-X, B2-X.
// Order matters because the camera spec error texts quote the first SKU of a record. An empty
// prefix or word list gives no SKUs.
std::vector<std::string> sku_product(const std::vector<std::string>& prefixes, const std::vector<std::string>& words,
                                     const std::string& suffix) {
    std::vector<std::string> skus;
    for (const auto& prefix : prefixes)
        for (const auto& word : words) skus.push_back(prefix + word + suffix);
    return skus;
}

CameraControlSpec auto_exposure_control() {
    return camera_control(int_menu_spec("auto_exposure", "Auto exposure", 0, 3, 3, {{1, "Manual"}, {3, "Aperture Priority"}}));
}

CameraControlSpec power_line_frequency_control() {
    return camera_control(int_menu_spec("power_line_frequency", "Power-line frequency", 0, 2, 1,
                                        {{0, "Disabled"}, {1, "50 Hz"}, {2, "60 Hz"}}));
}

// Appends one mode per rate and sets no default; mark_default_mode has to run once the list holds
// the wanted mode.
void add_modes(std::vector<CaptureModeSpec>& modes, std::int64_t width, std::int64_t height,
               const std::vector<double>& rates, const char* fourcc, bool stereo, bool supported) {
    for (double fps : rates)
        modes.push_back({.width = width, .height = height, .fps = fps, .fourcc = fourcc, .stereo = stereo,
                         .is_supported = supported});
}

// Matches on size, rate and fourcc but not on stereo, and fps is compared exactly, so pass the
// same value as to add_modes. An earlier default is not cleared: marking two different modes would
// make default_mode throw.
void mark_default_mode(std::vector<CaptureModeSpec>& modes, std::int64_t width, std::int64_t height, double fps,
                       const char* fourcc) {
    auto is_it = [&](const CaptureModeSpec& m) {
        return m.width == width && m.height == height && m.fps == fps && m.fourcc == fourcc;
    };
    const auto found = std::find_if(modes.begin(), modes.end(), is_it);
    // The second search starts after the first hit, so a duplicate row is an error rather than a
    // silent choice of the first.
    if (found == modes.end() || std::find_if(std::next(found), modes.end(), is_it) != modes.end())
        throw std::logic_error("not exactly one mode " + std::to_string(width) + "x" + std::to_string(height) + " " +
                               fourcc + " at " + std::to_string(fps) + " fps to make the default");
    found->is_default = true;
}

}  // namespace zavo::cameras
