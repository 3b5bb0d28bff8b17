// The orlin family: 56 SKUs, 108 capture modes (MJPG block, then YUYV block) and the 13 UVC
// controls that the stereo families share, as an orlin unit reports them over V4L2.
#include "zavo/cameras/families.hpp"
#include "zavo/common/immortal.hpp"

namespace zavo::cameras {

namespace {

std::vector<std::string> orlin_skus() {
    // The names are built in two passes because they vary in three places: 2 prefixes by 4
    // baselines give 8 lines, and those by 7 lenses give the 56 SKUs. One result is
    // STEREO-CAMERA-ORLIN-SHORT-BASELINE-WIDE-LENSES-V21.
    const auto lines = sku_product({"STEREO-CAMERA-ORLIN-", "STEREO-CAMERA-MODULE-ORLIN-"},
                                   {"ULTRA-SHORT", "SHORT", "REGULAR", "LONG"}, "-BASELINE-");
    return sku_product(lines, {"NARROW", "REGULAR", "WIDE", "ULTRA-WIDE", "FISHEYE", "ULTRA-FISHEYE", "PANOPTIC"},
                       "-LENSES-V21");
}

// Nine geometries on the seven-step ladder give 63 MJPG modes, and the YUYV calls add
// 3+7+7+3+7+7+1+4+6 = 45, which makes 108. Editing a rate list changes that total.
std::vector<CaptureModeSpec> orlin_modes() {
    const std::vector<double> ladder = {30, 25, 20, 15, 10, 7.5, 5};
    std::vector<CaptureModeSpec> modes;
    // MJPG: six mono geometries, then three stereo ones.
    add_modes(modes, 1280, 720, ladder, "MJPG", false);
    // In this table the trailing false marks the geometries whose per-eye image is not 16:9, such
    // as 640x480 or 1280x712; the 16:9 ones leave the argument out.
    add_modes(modes, 640, 480, ladder, "MJPG", false, false);
    add_modes(modes, 640, 360, ladder, "MJPG", false);
    add_modes(modes, 1280, 712, ladder, "MJPG", false, false);
    add_modes(modes, 640, 472, ladder, "MJPG", false, false);
    add_modes(modes, 640, 352, ladder, "MJPG", false, false);
    add_modes(modes, 2560, 720, ladder, "MJPG", true);
    add_modes(modes, 1280, 480, ladder, "MJPG", true, false);
    add_modes(modes, 1280, 360, ladder, "MJPG", true);
    // The default is a stereo mode of 640x360 per eye, and it names an entry that the line above
    // has just added.
    mark_default_mode(modes, 1280, 360, 30, "MJPG");
    // YUYV: the same geometries with fewer rates at the larger sizes.
    add_modes(modes, 1280, 720, {10, 7.5, 5}, "YUYV", false);
    add_modes(modes, 640, 480, ladder, "YUYV", false, false);
    add_modes(modes, 640, 360, ladder, "YUYV", false);
    add_modes(modes, 1280, 712, {10, 7.5, 5}, "YUYV", false, false);
    add_modes(modes, 640, 472, ladder, "YUYV", false, false);
    add_modes(modes, 640, 352, ladder, "YUYV", false, false);
    // Uncompressed YUYV takes 2 bytes a pixel, so 2560x720 at 5 fps is already about 18.4 MB/s;
    // the smaller stereo sizes below leave room for more rates.
    add_modes(modes, 2560, 720, {5}, "YUYV", true);
    add_modes(modes, 1280, 480, {15, 10, 7.5, 5}, "YUYV", true, false);
    add_modes(modes, 1280, 360, {25, 20, 15, 10, 7.5, 5}, "YUYV", true);
    return modes;
}

std::vector<CameraControlSpec> orlin_controls() {
    // Exposure counts units of 100 us: the default 312 is 31.2 ms, just inside the 33.3 ms frame
    // of the 30 fps default mode, while the upper bound 80000 is 8 s.
    return {
        auto_exposure_control(),
        camera_control(int_number_spec("exposure", "Exposure", 1, 80000, 1, 312, "100us"), "auto_exposure"),
        camera_control(int_number_spec("gain", "Gain", 0, 130, 1, 32), "auto_exposure"),
        camera_control(int_number_spec("brightness", "Brightness", -64, 64, 1, 0)),
        camera_control(int_number_spec("contrast", "Contrast", 0, 64, 1, 34)),
        camera_control(int_number_spec("saturation", "Saturation", 0, 78, 1, 62)),
        camera_control(int_number_spec("hue", "Hue", -2000, 2000, 1, 0)),
        camera_control(int_number_spec("gamma", "Gamma", 100, 300, 1, 150)),
        camera_control(int_number_spec("sharpness", "Sharpness", 1, 7, 1, 4)),
        camera_control(boolean_spec("white_balance_auto", "Auto white balance", true)),
        camera_control(int_number_spec("white_balance", "White balance (K)", 2800, 6500, 1, 4600, "K"),
                       "white_balance_auto", false),
        power_line_frequency_control(),
        camera_control(int_number_spec("backlight_compensation", "Backlight compensation", 0, 1, 1, 0)),
    };
}

}  // namespace

const CameraSpecRecord& zavo_orlin_spec() {
    static const auto& spec = immortal([] {
        CameraSpecRecord s;
        s.skus = orlin_skus();
        s.modes = orlin_modes();
        s.controls = orlin_controls();
        // The Windows table is derived from s.controls, so this has to follow the line that fills
        // it.
        s.windows_controls = build_windows_controls(s.controls);
        return s;
    }());
    return spec;
}

}  // namespace zavo::cameras
