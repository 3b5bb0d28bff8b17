// Core paths of the calibration models: all-or-nothing state changes and fisheye range values.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "zavo/calibration/opencv_basic.hpp"
#include "zavo/calibration/opencv_fisheye.hpp"
#include "zavo/calibration/registry.hpp"
#include "zavo/common/errors.hpp"
#include "calibration_dicts.hpp"

using namespace zavo;
using namespace zavo::calibration;
using namespace zavo::calibration::testing;

namespace {

// A model whose rectification fails on demand, to watch the rollback of a control write.
class FailingCalibration : public OpenCVBasicCalibration {
public:
    bool fail = false;
    // Throws before the base class does any work, so whatever has changed by then must be undone
    // by the caller.
    void compute_rectification() override {
        if (fail) throw RuntimeError("boom");
        OpenCVBasicCalibration::compute_rectification();
    }
};

}  // namespace

TEST(CalibrationRollback, FailedUpdateKeepsPreviousState) {
    auto cal = calibration_from_json(pinhole_dict(0.06));
    // The canvas is built first so that the loop can also check that a refused update leaves its
    // layout in place.
    cal->compute_canvas_remap(512, 256);
    const Json before = cal->to_json();
    const uchar* maps_before = cal->rectification().maps.m1l.data;
    const double baseline_before = cal->rectification().baseline_m;
    // Each patch breaks a different rule: a zero baseline, a zero image width, and text where a
    // number belongs.
    const Json patches[] = {
        Json(Json::Object{{"extrinsics", Json(Json::Object{{"translation", Json::Array{0.0, 0.0, 0.0}}})}}),
        Json(Json::Object{{"image_size", Json::Array{0, 360}}}),
        Json(Json::Object{{"rectify_alpha", "wide"}}),
    };
    for (const auto& patch : patches) {
        EXPECT_THROW(cal->apply_update(patch), zavo::Error) << patch.dump_compact();
        EXPECT_EQ(cal->to_json(), before);
        // Comparing the buffer address, not the contents, also catches maps that were rebuilt with
        // equal values.
        EXPECT_EQ(cal->rectification().maps.m1l.data, maps_before);
        EXPECT_EQ(cal->rectification().baseline_m, baseline_before);
        EXPECT_TRUE(cal->canvas().layout.has_value());
    }
}

TEST(CalibrationRollback, FailedControlWriteRestoresValueAndState) {
    FailingCalibration cal;
    cal.load(pinhole_dict(0.06));
    cal.compute_canvas_remap(512, 256);
    const auto layout = cal.canvas().layout;
    // Switched on only after load and the canvas build, which need a working rectification.
    cal.fail = true;
    EXPECT_THROW(cal.control_set("rectify_alpha", 0.5), RuntimeError);
    EXPECT_THROW(cal.control_set("rectify_alpha", -1.0), RuntimeError);
    EXPECT_THROW(cal.control_set("canvas_fit_mode", std::string("crop")), RuntimeError);
    // pinhole_dict sets neither control, so 0.0 and "letterbox" are the values from before the
    // three failed writes.
    EXPECT_EQ(cal.control_double("rectify_alpha"), 0.0);
    EXPECT_EQ(cal.canvas_fit_mode(), "letterbox");
    EXPECT_EQ(cal.canvas().layout, layout);
}

TEST(FisheyeRollback, ZeroBaselineLeavesRectificationWhole) {
    auto cal = calibration_from_json(fisheye_dict(0.06));
    // Copying a cv::Mat shares its buffer and keeps it alive, so a replacement matrix could not
    // reuse the same address and pass the check below.
    const cv::Mat rect_before = cal->rectification().R_rect_left;
    EXPECT_THROW(cal->apply_update(Json(Json::Object{
                     {"extrinsics", Json(Json::Object{{"translation", Json::Array{1e-12, 0.0, 0.0}}})}})),
                 ValueError);  // refused by the geometry check, before the rectification
    EXPECT_EQ(cal->rectification().R_rect_left.data, rect_before.data);
    EXPECT_DOUBLE_EQ(cal->rectification().baseline_m, 0.06);
}

TEST(FisheyeRange, WorkedValuesAndInvalidPixels) {
    cv::Mat disp = cv::Mat::zeros(500, 1000, CV_32FC1);
    disp.at<float>(250, 500) = 10.0f;
    disp.at<float>(125, 750) = 10.0f;
    disp.at<float>(250, 20) = 40.0f;    // the rays diverge: negative range
    disp.at<float>(10, 10) = 1000.0f;   // sin(pi) ~ 0
    disp.at<float>(11, 10) = std::nanf("");
    // A disparity exactly at the limit counts as invalid.
    disp.at<float>(12, 10) = static_cast<float>(DISPARITY_VALID_PX);
    const cv::Mat r = fisheye_range_from_disparity(disp, std::numbers::pi, std::numbers::pi / 2, 0.12);
    // At the centre the azimuth is 0 and 10 px of 1000 span 0.01 pi = 0.0314 rad, so the range is
    // 0.12 * cos(0.0314) / sin(0.0314) = 3.818.
    EXPECT_NEAR(r.at<float>(250, 500), 3.818, 1e-3);
    // Here the azimuth is pi/4 and the elevation is pi/8 off the horizon: 0.12 * cos(pi/4 -
    // 0.0314) / sin(0.0314) = 2.785, divided by cos(pi/8) gives 3.014.
    EXPECT_NEAR(r.at<float>(125, 750), 3.014, 1e-3);
    // Pixel (0, 0) keeps the zero disparity of the initial fill.
    for (auto [v, u] : {std::pair{250, 20}, {10, 10}, {11, 10}, {12, 10}, {0, 0}}) EXPECT_EQ(r.at<float>(v, u), 0.0f);
}
