// The kestrin family: fisheye stereo modules on a 4:3 sensor with a 16:9 cropped readout.
#include "zavo/cameras/families.hpp"
#include "zavo/common/immortal.hpp"

namespace zavo::cameras {

const CameraSpecRecord& zavo_kestrin_spec() {
    static const auto& spec = immortal([] {
        CameraSpecRecord s;
        s.skus = sku_product({"STEREO-CAMERA-KESTRIN-", "STEREO-CAMERA-MODULE-KESTRIN-"}, {"FISHEYE", "ULTRA-FISHEYE"},
                             "-LENSES-V10");

        // A stereo frame holds both eyes, so 1920x540 is 960x540 per eye, the 16:9 crop; the mono
        // 960x540 mode below has the size of one eye.
        add_modes(s.modes, 1920, 540, {30, 20, 10}, "MJPG", true);
        mark_default_mode(s.modes, 1920, 540, 30, "MJPG");
        // This size and the next are 4:3 per eye (1280x960 and 640x480), and they are the two that
        // pass the extra false.
        add_modes(s.modes, 2560, 960, {15, 7.5}, "MJPG", true, false);
        add_modes(s.modes, 1280, 480, {30}, "MJPG", true, false);
        add_modes(s.modes, 960, 540, {30}, "MJPG", false);
        add_modes(s.modes, 1280, 360, {20, 10}, "YUYV", true);

        // Exposure counts units of 100 us, so the default 200 is 20 ms, which fits in the 33.3 ms
        // frame of the default 30 fps mode.
        s.controls = {
            auto_exposure_control(),
            camera_control(int_number_spec("exposure", "Exposure", 1, 10000, 1, 200, "100us"), "auto_exposure"),
            camera_control(int_number_spec("gain", "Gain", 0, 64, 1, 8), "auto_exposure"),
            camera_control(int_number_spec("brightness", "Brightness", -32, 32, 1, 0)),
            camera_control(int_number_spec("saturation", "Saturation", 0, 100, 1, 50)),
            power_line_frequency_control(),
        };
        return s;
    }());
    return spec;
}

}  // namespace zavo::cameras
