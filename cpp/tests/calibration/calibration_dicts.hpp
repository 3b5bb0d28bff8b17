/*
 * Builds complete calibration dicts from small helpers: camera() makes one eye, extrinsics()
 * places the second, and pinhole_dict() and fisheye_dict() join them under the kind name of their
 * model. Only the baseline varies between calls, so tests that need other control values add them
 * to the returned dict.
 */
#pragma once
// Calibration dicts of both lens models for the core tests: two identical eyes, the right one
// `baseline_m` along +x of the left one.
#include <string>
#include <utility>
#include <vector>

#include "zavo/calibration/opencv_basic.hpp"
#include "zavo/calibration/opencv_fisheye.hpp"
#include "zavo/common/json.hpp"

namespace zavo::calibration::testing {

inline Json camera(double f, const std::vector<std::pair<std::string, double>>& coeffs) {
    Json params = Json::object();
    // Each coefficient is an object with its number under "val", not a bare number.
    for (const auto& [name, val] : coeffs) params.set(name, Json(Json::Object{{"val", val}, {"state", 0}}));
    Json data = Json(Json::Object{{"parameters", params}});
    Json model = Json(Json::Object{{"ptr_wrapper", Json(Json::Object{{"data", data}})}});
    // The principal point is the centre of a 640 x 360 image, (640 - 1) / 2 = 319.5 and (360 - 1)
    // / 2 = 179.5, so it must change together with image_size below.
    Json intr = Json(Json::Object{{"f", f}, {"ar", 1.0}, {"cx", 319.5}, {"cy", 179.5}});
    return Json(Json::Object{{"intrinsics", intr}, {"model", model}});
}

inline Json extrinsics(double baseline_m) {
    // Zero rotation keeps the two eyes parallel.
    return Json(Json::Object{{"rotation", Json::Array{0.0, 0.0, 0.0}},
                             {"translation", Json::Array{baseline_m, 0.0, 0.0}}});
}

inline Json pinhole_dict(double baseline_m) {
    std::vector<std::pair<std::string, double>> k{{"k1", -0.05}, {"k2", 0.01}, {"k3", 0.0}, {"k4", 0.0},
                                                  {"k5", 0.0},   {"k6", 0.0},  {"p1", 0.0}, {"p2", 0.0}};
    return Json(Json::Object{{"polymorphic_name", kOpenCVBasicKind},
                             {"image_size", Json::Array{640, 360}},
                             {"cameras", Json::Array{camera(470.0, k), camera(470.0, k)}},
                             {"extrinsics", extrinsics(baseline_m)}});
}

inline Json fisheye_dict(double baseline_m) {
    std::vector<std::pair<std::string, double>> k{{"k1", 0.02}, {"k2", -0.01}, {"k3", 0.0}, {"k4", 0.0}};
    return Json(Json::Object{{"polymorphic_name", kOpenCVFisheyeKind},
                             {"image_size", Json::Array{640, 360}},
                             {"cameras", Json::Array{camera(200.0, k), camera(200.0, k)}},
                             {"extrinsics", extrinsics(baseline_m)}});
}

}  // namespace zavo::calibration::testing
