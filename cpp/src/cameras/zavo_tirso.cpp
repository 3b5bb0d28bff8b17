// The tirso family: compact short-baseline stereo modules on USB 2, 640x360 per eye at up to 60 fps.
#include "zavo/cameras/families.hpp"

namespace zavo::cameras {

const CameraSpecRecord& zavo_tirso_spec() {
    static const CameraSpecRecord spec = [] {
        CameraSpecRecord s;
        for (const char* prefix : {"STEREO-CAMERA-TIRSO-", "STEREO-CAMERA-MODULE-TIRSO-"})
            for (const char* lens : {"NARROW", "REGULAR", "WIDE"})
                s.skus.push_back(std::string(prefix) + lens + "-LENSES-V12");

        add_modes(s.modes, 1280, 360, {60, 30, 15}, "MJPG", true);
        s.modes[1].is_default = true;  // 1280 x 360 stereo at 30 fps
        add_modes(s.modes, 2560, 720, {15, 10, 5}, "MJPG", true);
        add_modes(s.modes, 640, 240, {60, 30}, "MJPG", true, false);
        add_modes(s.modes, 640, 360, {60, 30}, "MJPG", false);
        add_modes(s.modes, 1280, 360, {10, 5}, "YUYV", true);
        add_modes(s.modes, 640, 360, {30}, "YUYV", false);

        s.controls = {
            camera_control(int_menu_spec("auto_exposure", "Auto exposure", 0, 3, 3, {{1, "Manual"}, {3, "Aperture Priority"}})),
            camera_control(int_number_spec("exposure", "Exposure", 1, 5000, 1, 156, "100us"), "auto_exposure"),
            camera_control(int_number_spec("gain", "Gain", 0, 100, 1, 16), "auto_exposure"),
            camera_control(int_number_spec("brightness", "Brightness", -64, 64, 1, 0)),
            camera_control(int_number_spec("contrast", "Contrast", 0, 64, 1, 32)),
            camera_control(int_number_spec("sharpness", "Sharpness", 1, 7, 1, 3)),
            camera_control(boolean_spec("white_balance_auto", "Auto white balance", true)),
            camera_control(int_number_spec("white_balance", "White balance (K)", 2800, 6500, 10, 4600, "K"),
                           "white_balance_auto", false),
            camera_control(int_menu_spec("power_line_frequency", "Power-line frequency", 0, 2, 1,
                                         {{0, "Disabled"}, {1, "50 Hz"}, {2, "60 Hz"}})),
        };
        return s;
    }();
    return spec;
}

}  // namespace zavo::cameras
