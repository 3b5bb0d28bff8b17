#pragma once
// Base of every lens model: the calibration dict, controls, resolution adaptation, the canvas fit,
// the per-frame canvas remap and pinhole depth.
//
// Calibration dict (all values JSON):
//   {"polymorphic_name": kind,
//    "image_size": [width, height],
//    "cameras": [{"intrinsics": {"f", "ar", "cx", "cy"},
//                 "model": {"ptr_wrapper": {"data": {"parameters": {name: {"val", "state"}}}}}}, ...],
//    "extrinsics": {"rotation": [rx, ry, rz], "translation": [x, y, z]},   // stereo only
//    <control name>: value, ...}                                         // SDK_PARAMS
// The extrinsics are the right camera's pose in the left camera's frame (x_left = R x_right + T),
// kept in that form in geometry().R / .T.
//
// State changes are all-or-nothing: an operation that fails leaves the previous state whole.
#include <opencv2/core.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zavo/calibration/canvas_layout.hpp"
#include "zavo/calibration/geometry.hpp"
#include "zavo/common/controls.hpp"
#include "zavo/common/json.hpp"

namespace zavo::calibration {

// Disparity (canvas pixels) that a pixel must exceed to receive a depth.
inline constexpr double DISPARITY_VALID_PX = 0.5;
// Fixed-point remap tables: CV_16SC2 first map, CV_16UC1 second map.
inline constexpr int MAP_TYPE = CV_16SC2;

inline const char* const kCanvasFitModeControl = "canvas_fit_mode";
// The base's own control descriptor (the canvas fit).
const ControlSpec& canvas_fit_mode_spec();

class Calibration : public ControlOwner {
public:
    // canvas_fit_mode: nullopt selects "letterbox"; ValueError for an unknown mode. The controls
    // are seeded by init_controls(), which the final class calls once its descriptors are known.
    explicit Calibration(std::optional<std::string> canvas_fit_mode = std::nullopt);
    ~Calibration() override = default;

    // Seeds every control's default, then stores the canvas fit mode given to the constructor.
    void init_controls();

    virtual std::string polymorphic_name() const = 0;

    // Hooks of the lens model.
    virtual cv::Mat extract_distortion(const Json& camera) = 0;
    virtual Json distortion_params(const cv::Mat& D) = 0;
    virtual void compute_rectification() = 0;

    // Reads the geometry of a calibration dict (not its control values), then rectifies.
    void load(const Json& dict);
    Json to_json();
    // Merges the keys the patch holds into the current dict form and reloads; control keys set
    // the controls, absent ones keep their values.
    void apply_update(const Json& patch);
    void adapt_to_resolution(int eye_w, int eye_h);
    virtual void compute_canvas_remap(int canvas_w, int canvas_h);
    // Remaps into the canvas buffers and returns them; right may be empty (one eye).
    std::pair<cv::Mat, cv::Mat> canvas_remap(const cv::Mat& left, const cv::Mat& right);
    virtual cv::Mat disparity_to_depth(const cv::Mat& disparity_canvas_px);
    virtual cv::Mat depth_to_point_cloud(const cv::Mat& depth);

    // Coerces, clamps, stores and rectifies; on failure the previous value and state stay.
    ControlValue control_set(const std::string& name, const ControlValue& value) override;
    // Runs f; when it throws, restores controls, geometry, rectification and canvas.
    template <class F>
    void transaction(F&& f) {
        Snapshot saved = snapshot();
        try {
            f();
        } catch (...) {
            restore(std::move(saved));
            throw;
        }
    }

    void invalidate_canvas_state();
    // OpenCV's undistort-rectify tables for a pinhole eye, converted to MAP_TYPE.
    static std::pair<cv::Mat, cv::Mat> init_undistort_rectify_map(const cv::Mat& K, const cv::Mat& D, const cv::Mat& R,
                                                                  const cv::Mat& P, cv::Size size);

    std::vector<std::string> sdk_params() const;
    std::string canvas_fit_mode() const { return control_str(kCanvasFitModeControl); }

    Geometry& geometry() { return geometry_; }
    const Geometry& geometry() const { return geometry_; }
    Rectification& rectification() { return rect_; }
    const Rectification& rectification() const { return rect_; }
    CanvasState& canvas() { return canvas_; }
    const CanvasState& canvas() const { return canvas_; }

    // Requires image_size (AssertionError otherwise).
    std::pair<int, int> require_image_size() const;

protected:
    // Base canvas fit: scales the rectified eye (maps of rectification()) into the canvas.
    void compute_fitted_canvas(int canvas_w, int canvas_h);

private:
    struct Snapshot {
        std::vector<std::pair<std::string, ControlValue>> controls;
        Geometry geometry;
        Rectification rect;
        CanvasState canvas;
    };
    Snapshot snapshot() const;
    void restore(Snapshot saved);
    Geometry parse_geometry(const Json& dict);
    std::vector<std::pair<std::string, ControlValue>> parse_control_values(const Json& dict) const;

    std::optional<std::string> requested_fit_mode_;
    Geometry geometry_;
    Rectification rect_;
    CanvasState canvas_;
};

// Deep merge for patches: objects merge key by key, arrays of objects of equal length merge item by
// item, anything else is replaced.
Json merge_patch(const Json& base, const Json& patch);

ControlValue control_value_from_json(const Json& value);
Json control_value_to_json(const ControlValue& value);

}  // namespace zavo::calibration
