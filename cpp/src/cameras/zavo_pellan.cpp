// The pellan family: the 1080p-per-eye stereo line. Its own 123 capture modes (MJPG block, then
// YUYV block) over the very control tables of the orlin family.
#include "zavo/cameras/families.hpp"
#include "zavo/common/immortal.hpp"

namespace zavo::cameras {

// Kept outside the anonymous namespace, so other translation units can use the same list. It is
// built on the first call, and later calls return a reference to that one vector.
const std::vector<std::string>& pellan_lenses() {
    static const auto& lenses =
        immortal(std::vector<std::string>{"REGULAR", "WIDE", "ULTRA-WIDE", "FISHEYE", "ULTRA-FISHEYE"});
    return lenses;
}

// These seven rates apply to every MJPG geometry in pellan_modes, so one added rate adds fifteen
// modes.
const std::vector<double>& pellan_mjpg_rates() {
    static const auto& rates = immortal(std::vector<double>{30, 25, 20, 15, 10, 7.5, 5});
    return rates;
}

namespace {

// Fifteen geometries at seven rates give 105 MJPG modes; the YUYV block has the same fifteen
// geometries but only 18 modes, since most of them get a single rate. Together that is 123.
std::vector<CaptureModeSpec> pellan_modes() {
    const auto& ladder = pellan_mjpg_rates();
    std::vector<CaptureModeSpec> modes;
    add_modes(modes, 2560, 720, ladder, "MJPG", true);
    mark_default_mode(modes, 2560, 720, 30, "MJPG");
    add_modes(modes, 3840, 1080, ladder, "MJPG", true);
    add_modes(modes, 1920, 1080, ladder, "MJPG", false);
    add_modes(modes, 1280, 720, ladder, "MJPG", false);
    add_modes(modes, 1600, 600, ladder, "MJPG", true, false);
    add_modes(modes, 1280, 480, ladder, "MJPG", true, false);
    add_modes(modes, 640, 240, ladder, "MJPG", true, false);
    add_modes(modes, 800, 600, ladder, "MJPG", false, false);
    add_modes(modes, 640, 480, ladder, "MJPG", false, false);
    add_modes(modes, 320, 240, ladder, "MJPG", false, false);
    // From here the five mono sizes come again with 8 rows fewer: 1080 becomes 1072, 720 becomes
    // 712, and so on down to 240 and 232. The YUYV block repeats the pattern.
    add_modes(modes, 1920, 1072, ladder, "MJPG", false, false);
    add_modes(modes, 1280, 712, ladder, "MJPG", false, false);
    add_modes(modes, 800, 592, ladder, "MJPG", false, false);
    add_modes(modes, 640, 472, ladder, "MJPG", false, false);
    add_modes(modes, 320, 232, ladder, "MJPG", false, false);

    // At 2 bytes a pixel this is about 20.7 MB/s, in the same region as 1280x480 at 20 fps with
    // about 24.6 MB/s.
    add_modes(modes, 3840, 1080, {2.5}, "YUYV", true);
    add_modes(modes, 2560, 720, {5, 2.5}, "YUYV", true);
    add_modes(modes, 1920, 1080, {5, 2.5}, "YUYV", false);
    add_modes(modes, 1280, 720, {7.5, 5}, "YUYV", false);
    add_modes(modes, 1600, 600, {10}, "YUYV", true, false);
    add_modes(modes, 1280, 480, {20}, "YUYV", true, false);
    add_modes(modes, 640, 240, {30}, "YUYV", true, false);
    add_modes(modes, 800, 600, {20}, "YUYV", false, false);
    add_modes(modes, 640, 480, {30}, "YUYV", false, false);
    add_modes(modes, 320, 240, {30}, "YUYV", false, false);
    add_modes(modes, 1920, 1072, {5}, "YUYV", false, false);
    add_modes(modes, 1280, 712, {7.5}, "YUYV", false, false);
    add_modes(modes, 800, 592, {20}, "YUYV", false, false);
    add_modes(modes, 640, 472, {30}, "YUYV", false, false);
    add_modes(modes, 320, 232, {30}, "YUYV", false, false);
    return modes;
}

}  // namespace

const CameraSpecRecord& zavo_pellan_spec() {
    static const auto& spec = immortal([] {
        CameraSpecRecord s;
        s.skus = sku_product({"STEREO-CAMERA-PELLAN-", "STEREO-CAMERA-MODULE-PELLAN-"}, pellan_lenses(), "-LENSES-V21");
        s.modes = pellan_modes();
        // Both tables are taken from the orlin record, which is built at this point if nobody
        // asked for it before. A change to orlin_controls therefore reaches this family too, and
        // the orlin code must not call back into this function while its own record is being
        // built.
        s.controls = zavo_orlin_spec().controls;
        s.windows_controls = zavo_orlin_spec().windows_controls;
        return s;
    }());
    return spec;
}

}  // namespace zavo::cameras
