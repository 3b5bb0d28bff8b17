// The kestrin family: fisheye stereo modules on a 4:3 sensor with a 16:9 cropped readout.
#include "zavo/cameras/families.hpp"

namespace zavo::cameras {

const CameraSpecRecord& zavo_kestrin_spec() {
    static const CameraSpecRecord spec = [] {
        CameraSpecRecord s;
        for (const char* prefix : {"STEREO-CAMERA-KESTRIN-", "STEREO-CAMERA-MODULE-KESTRIN-"})
            for (const char* lens : {"FISHEYE", "ULTRA-FISHEYE"})
                s.skus.push_back(std::string(prefix) + lens + "-LENSES-V10");

        add_modes(s.modes, 1920, 540, {30, 20, 10}, "MJPG", true);
        s.modes[0].is_default = true;  // 1920 x 540 stereo at 30 fps
        add_modes(s.modes, 2560, 960, {15, 7.5}, "MJPG", true, false);
        add_modes(s.modes, 1280, 480, {30}, "MJPG", true, false);
        add_modes(s.modes, 960, 540, {30}, "MJPG", false);
        add_modes(s.modes, 1280, 360, {20, 10}, "YUYV", true);

        s.controls = {
            camera_control(int_menu_spec("auto_exposure", "Auto exposure", 0, 3, 3, {{1, "Manual"}, {3, "Aperture Priority"}})),
            camera_control(int_number_spec("exposure", "Exposure", 1, 10000, 1, 200, "100us"), "auto_exposure"),
            camera_control(int_number_spec("gain", "Gain", 0, 64, 1, 8), "auto_exposure"),
            camera_control(int_number_spec("brightness", "Brightness", -32, 32, 1, 0)),
            camera_control(int_number_spec("saturation", "Saturation", 0, 100, 1, 50)),
            camera_control(int_menu_spec("power_line_frequency", "Power-line frequency", 0, 2, 1,
                                         {{0, "Disabled"}, {1, "50 Hz"}, {2, "60 Hz"}})),
        };
        return s;
    }();
    return spec;
}

}  // namespace zavo::cameras
