// The tirso family: compact short-baseline stereo modules on USB 2, 640x360 per eye at up to 60 fps.
#include "zavo/cameras/families.hpp"
#include "zavo/common/immortal.hpp"

namespace zavo::cameras {

const CameraSpecRecord& zavo_tirso_spec() {
    static const auto& spec = immortal([] {
        CameraSpecRecord s;
        // Two prefixes by three lenses give 6 SKUs.
        s.skus = sku_product({"STEREO-CAMERA-TIRSO-", "STEREO-CAMERA-MODULE-TIRSO-"}, {"NARROW", "REGULAR", "WIDE"},
                             "-LENSES-V12");

        add_modes(s.modes, 1280, 360, {60, 30, 15}, "MJPG", true);
        // The default is 30 fps although the same size also runs at 60; it names a mode that the
        // line above has added.
        mark_default_mode(s.modes, 1280, 360, 30, "MJPG");
        add_modes(s.modes, 2560, 720, {15, 10, 5}, "MJPG", true);
        // 320x240 per eye is the one 4:3 image in this table, and the one call that passes the
        // trailing false.
        add_modes(s.modes, 640, 240, {60, 30}, "MJPG", true, false);
        add_modes(s.modes, 640, 360, {60, 30}, "MJPG", false);
        // Without compression 1280x360 at 10 fps is about 9.2 MB/s; the 60 and 30 fps rates of
        // this size exist in MJPG only.
        add_modes(s.modes, 1280, 360, {10, 5}, "YUYV", true);
        add_modes(s.modes, 640, 360, {30}, "YUYV", false);

        // Exposure counts units of 100 us: the default 156 is 15.6 ms, short enough for the 16.7
        // ms frame at 60 fps, and the upper bound 5000 is 0.5 s.
        s.controls = {
            auto_exposure_control(),
            camera_control(int_number_spec("exposure", "Exposure", 1, 5000, 1, 156, "100us"), "auto_exposure"),
            camera_control(int_number_spec("gain", "Gain", 0, 100, 1, 16), "auto_exposure"),
            camera_control(int_number_spec("brightness", "Brightness", -64, 64, 1, 0)),
            camera_control(int_number_spec("contrast", "Contrast", 0, 64, 1, 32)),
            camera_control(int_number_spec("sharpness", "Sharpness", 1, 7, 1, 3)),
            camera_control(boolean_spec("white_balance_auto", "Auto white balance", true)),
            camera_control(int_number_spec("white_balance", "White balance (K)", 2800, 6500, 10, 4600, "K"),
                           "white_balance_auto", false),
            power_line_frequency_control(),
        };
        return s;
    }());
    return spec;
}

}  // namespace zavo::cameras
