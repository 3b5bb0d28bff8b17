// The halden family: wide-baseline outdoor stereo cameras, 1920x1080 per eye.
#include "zavo/cameras/families.hpp"
#include "zavo/common/immortal.hpp"

namespace zavo::cameras {

// The lambda runs on the first call only; C++ makes concurrent first callers of a function-local
// static wait, so all of them get the same finished record.
const CameraSpecRecord& zavo_halden_spec() {
    static const auto& spec = immortal([] {
        CameraSpecRecord s;
        s.skus = sku_product({"STEREO-CAMERA-HALDEN-WIDE-BASELINE-"}, {"REGULAR", "WIDE", "FISHEYE"}, "-LENSES-V30");

        add_modes(s.modes, 3840, 1080, {30, 15, 10}, "MJPG", true);
        mark_default_mode(s.modes, 3840, 1080, 15, "MJPG");
        add_modes(s.modes, 2560, 720, {30, 15}, "MJPG", true);
        add_modes(s.modes, 1920, 1080, {30}, "MJPG", false);
        // The trailing false goes with the one geometry here whose per-eye image is not 16:9:
        // 2560x960 splits into two halves of 1280x960.
        add_modes(s.modes, 2560, 960, {15}, "MJPG", true, false);
        // YUYV is uncompressed at 2 bytes a pixel, so this size carries about 20.7 MB/s even at
        // 2.5 fps.
        add_modes(s.modes, 3840, 1080, {2.5}, "YUYV", true);
        add_modes(s.modes, 1280, 360, {15}, "YUYV", true);

        // Exposure counts units of 100 us: the default 100 is 10 ms and the upper bound 20000 is 2
        // s.
        s.controls = {
            auto_exposure_control(),
            camera_control(int_number_spec("exposure", "Exposure", 1, 20000, 1, 100, "100us"), "auto_exposure"),
            camera_control(int_number_spec("gain", "Gain", 0, 255, 1, 64), "auto_exposure"),
            camera_control(int_number_spec("gamma", "Gamma", 100, 300, 1, 160)),
            camera_control(boolean_spec("white_balance_auto", "Auto white balance", true)),
            camera_control(int_number_spec("white_balance", "White balance (K)", 2500, 7500, 50, 5000, "K"),
                           "white_balance_auto", false),
            camera_control(int_number_spec("backlight_compensation", "Backlight compensation", 0, 2, 1, 1)),
        };
        return s;
    }());
    return spec;
}

}  // namespace zavo::cameras
