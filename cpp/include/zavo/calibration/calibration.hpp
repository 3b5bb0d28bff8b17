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
//
// Threads: the geometry, rectification and canvas live in one immutable CalibrationState. Readers
// (canvas_remap, depth, point cloud, accessors) load it once and work on that snapshot; a state
// change builds the next state as this thread's pending state (its hooks read and write that one)
// and publishes it whole at the end. A reader on another thread therefore sees the old or the new
// state, never a half-built one, and tables it is reading are never freed under it. Writers are
// expected one at a time (a concurrent second writer cannot corrupt anything, but one of the two
// changes may be lost).
#include <opencv2/core.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

// Largest eye image a calibration describes: its remap tables are built at that size.
inline constexpr long long kMaxEyeSide = 16384;
inline constexpr long long kMaxEyePixels = 64LL << 20;
// ValueError "<what> must be an eye size of ..." unless w x h is within those bounds.
void check_eye_size(long long w, long long h, const std::string& what);
// ValueError naming compute_canvas_remap unless a w x h canvas is within the same bounds.
void check_canvas_size(long long w, long long h);
// check_eye_size, and at least kMinEyeSide pixels a side: the size of an eye a calibration describes.
void check_image_size(long long w, long long h, const std::string& what);
// Bounds past which a calibration dict's numbers are absurd rather than merely unusual: an eye of
// at least kMinEyeSide pixels a side, focal lengths between the eye's longer side divided and
// multiplied by kFocalReach, a principal point at most one image size outside the image,
// distortion coefficients of at most kMaxDistortion and a baseline of at most kMaxBaselineM.
inline constexpr long long kMinEyeSide = 8;
inline constexpr double kFocalReach = 1000.0;
inline constexpr double kMaxDistortion = 1e6;
inline constexpr double kMaxBaselineM = 1000.0;

struct Geometry;
// The one check of a calibration's geometry, whatever changes it (a dict, a patch, the image size):
// ValueError unless the image size, each eye's intrinsics and distortion and the baseline (not
// zero) are within the bounds above.
void check_geometry(const Geometry& g);

inline const char* const kCanvasFitModeControl = "canvas_fit_mode";
// The base's own control descriptor (the canvas fit).
const ControlSpec& canvas_fit_mode_spec();

// Everything a reader needs, replaced whole by a writer.
struct CalibrationState {
    Geometry geometry;
    Rectification rect;
    CanvasState canvas;
};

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
    // A value a number control takes beyond its [min, max] with a meaning of its own, if any.
    virtual std::optional<double> control_marker(const std::string& name) const { return std::nullopt; }

    // Reads the geometry and the control values of a calibration dict, then rectifies.
    void load(const Json& dict);
    Json to_json();
    // Merges the keys the patch holds into the current dict form and loads the result, checked
    // whole before anything changes; control keys set the controls, absent ones keep their values.
    // KeyError naming the known keys for a key the dict form does not hold.
    void apply_update(const Json& patch);
    // Sets image_size without rescaling, after check_geometry (a size alone while no intrinsics are
    // loaded).
    void set_image_size(int width, int height);
    void adapt_to_resolution(int eye_w, int eye_h);
    virtual void compute_canvas_remap(int canvas_w, int canvas_h);
    // Remaps into the canvas buffers and returns them; right may be empty (one eye).
    std::pair<cv::Mat, cv::Mat> canvas_remap(const cv::Mat& left, const cv::Mat& right);
    virtual cv::Mat disparity_to_depth(const cv::Mat& disparity_canvas_px);
    virtual cv::Mat depth_to_point_cloud(const cv::Mat& depth);

    // The value a control stores when it is given `value`, whoever gives it (constructor, dict,
    // patch, setter): KeyError for an unknown name, ValueError for a value of the wrong type, a
    // number that is not finite or an unknown fit mode. A number outside [min, max] is kept: the lens
    // model uses it as it is, and its rectification refuses what leaves no usable geometry.
    ControlValue stored_control_value(const std::string& name, const ControlValue& value) const;
    // A setter: stored_control_value, clamped into [min, max] unless it is the control's marker;
    // stores and rectifies; on failure the previous value and state stay.
    ControlValue control_set(const std::string& name, const ControlValue& value) override;
    // Runs f as a state change: f's state writes go to this thread's pending state, published when
    // the outermost change returns. When f throws, the control values and the state are restored.
    template <class F>
    void transaction(F&& f) {
        StateChange change(*this);
        auto saved_controls = controls_to_dict();
        auto saved_state = state();
        try {
            f();
        } catch (...) {
            for (auto& [name, value] : saved_controls) store_control_raw(name, std::move(value));
            put_state(std::move(saved_state));
            throw;
        }
        change.commit();
    }

    void invalidate_canvas_state();
    // OpenCV's undistort-rectify tables for a pinhole eye, converted to MAP_TYPE.
    static std::pair<cv::Mat, cv::Mat> init_undistort_rectify_map(const cv::Mat& K, const cv::Mat& D, const cv::Mat& R,
                                                                  const cv::Mat& P, cv::Size size);

    std::vector<std::string> sdk_params() const;
    std::string canvas_fit_mode() const { return control_str(kCanvasFitModeControl); }

    // The state this thread sees: its pending state inside a state change, else the published
    // one. The object never changes under the caller.
    std::shared_ptr<const CalibrationState> state() const;
    // Copies of the parts of state() (the tables are shared, not copied).
    Geometry geometry() const { return state()->geometry; }
    Rectification rectification() const { return state()->rect; }
    CanvasState canvas() const { return state()->canvas; }
    // Applies f to a copy of state() and stores the copy (the pending state inside a state change,
    // else it is published at once).
    template <class F>
    void update_state(F&& f) {
        auto next = std::make_shared<CalibrationState>(*state());
        f(*next);
        put_state(std::move(next));
    }
    void set_geometry(Geometry geometry);
    // A new rectification drops the canvas state, which was built from the previous one.
    void set_rectification(Rectification rect);
    void set_canvas(CanvasState canvas);

    // Requires image_size (AssertionError otherwise).
    std::pair<int, int> require_image_size() const;

protected:
    // Base canvas fit: scales the rectified eye (maps of rectification()) into the canvas.
    void compute_fitted_canvas(int canvas_w, int canvas_h);

private:
    // Opens this thread's pending state (or joins the one it has open); the outermost commit()
    // publishes it, and leaving without commit() drops it.
    class StateChange {
    public:
        explicit StateChange(Calibration& owner);
        ~StateChange();
        void commit();
        StateChange(const StateChange&) = delete;
        StateChange& operator=(const StateChange&) = delete;

    private:
        Calibration& owner_;
        bool done_ = false;
    };
    struct Pending {
        std::thread::id thread;
        std::shared_ptr<const CalibrationState> state;
        int depth = 0;
    };

    void put_state(std::shared_ptr<const CalibrationState> next);
    Pending* pending_of_this_thread() const;  // state_mutex_ held
    Geometry parse_geometry(const Json& dict);
    std::vector<std::pair<std::string, ControlValue>> parse_control_values(const Json& dict) const;
    // Stores the controls and the geometry and rectifies, all or nothing.
    void adopt(Geometry geometry, const std::vector<std::pair<std::string, ControlValue>>& controls);

    std::optional<std::string> requested_fit_mode_;
    mutable std::mutex state_mutex_;
    std::shared_ptr<const CalibrationState> published_;
    mutable std::vector<Pending> pending_;  // one per thread inside a state change
};

// Deep merge for patches: objects merge key by key, arrays of objects merge item by item (items the
// patch lacks are kept, items beyond the base are added), anything else is replaced.
Json merge_patch(const Json& base, const Json& patch);

ControlValue control_value_from_json(const Json& value);
Json control_value_to_json(const ControlValue& value);

}  // namespace zavo::calibration
