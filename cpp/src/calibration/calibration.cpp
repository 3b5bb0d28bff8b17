/*
 * Turns a calibration dict into checked camera geometry and serves image tables, projections and
 * depth derived from it. Everything derived sits in immutable state snapshots: readers take one
 * with state(), and writers swap in a whole new one. A StateChange keeps a thread's edits private
 * until its outermost commit. Data flows in one direction, from parsed geometry through
 * compute_rectification() to compute_canvas_remap(), and only then can images be remapped or
 * disparity and depth converted. Storing a new rectification clears the canvas, so that step must
 * be run again. Dicts and patches are parsed in full before anything is stored.
 */
#include "zavo/calibration/calibration.hpp"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

#include "dict_access.hpp"
#include "zavo/common/errors.hpp"
#include "zavo/common/repr.hpp"
#include "zavo/common/immortal.hpp"

namespace zavo::calibration {

using namespace detail;

namespace {

// An empty matrix counts as finite, so a missing projection or an eye without distortion passes.
// The quiet flag makes checkRange return false instead of throwing, and the bounds also refuse
// finite values beyond about 1e300 in magnitude.
bool all_finite(const cv::Mat& m) {
    if (m.empty()) return true;
    cv::Mat d;
    m.convertTo(d, CV_64F);
    return cv::checkRange(d, true, nullptr, -1e300, 1e300);
}

std::string size_text(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

}  // namespace

cv::Mat EyeIntrinsics::K() const {
    // The vertical focal length is stored as a ratio to the horizontal one: f = 800 and ar = 1.01
    // give 800 and 808 on the diagonal.
    return (cv::Mat_<double>(3, 3) << f, 0.0, cx, 0.0, f * ar, cy, 0.0, 0.0, 1.0);
}

// The inverse of K(). Nine elements in another layout, such as 1 x 9, are read row by row, and a
// skew term is dropped because the fields cannot hold it.
EyeIntrinsics EyeIntrinsics::from_K(const cv::Mat& K_in) {
    cv::Mat K;
    K_in.convertTo(K, CV_64F);
    if (K.total() != 9) throw ValueError("camera matrix must be 3x3");
    K = K.reshape(1, 3);
    EyeIntrinsics e;
    e.f = K.at<double>(0, 0);
    // A zero f would make the division meaningless, so ar falls back to 1; check_geometry()
    // refuses such an eye later by its f.
    e.ar = e.f != 0.0 ? K.at<double>(1, 1) / e.f : 1.0;
    e.cx = K.at<double>(0, 2);
    e.cy = K.at<double>(1, 2);
    return e;
}

bool EyeIntrinsics::finite() const {
    return std::isfinite(f) && std::isfinite(ar) && std::isfinite(cx) && std::isfinite(cy);
}

// The gate for code that needs an eye size: a calibration that is built but not loaded throws here
// instead of going on with a made-up size.
std::pair<int, int> Geometry::loaded_size() const {
    if (!image_size)
        throw AssertionError("the calibration holds no geometry (image_size is None); build it with "
                             "Calibration.from_dict or load a calibration dict first");
    return *image_size;
}

// The result is an axis whose length is the angle in radians: a quarter turn about z gives (0, 0,
// 1.5708).
cv::Vec3d rotation_vector(const cv::Mat& R) {
    cv::Vec3d rvec;
    cv::Rodrigues(R, rvec);
    return rvec;
}

const ControlSpec& canvas_fit_mode_spec() {
    static const auto& spec = immortal([] {
        std::vector<std::pair<std::string, std::string>> values{{kFitLetterbox, "Letterbox (keep aspect, pad)"},
                                                                {kFitCrop, "Crop (keep aspect, fill)"}};
        return str_control(kCanvasFitModeControl, kFitLetterbox, "Canvas fit", values);
    }());
    return spec;
}

namespace {
void check_fit_mode(const std::string& mode) {
    const auto& modes = canvas_fit_modes();
    if (std::find(modes.begin(), modes.end(), mode) == modes.end())
        throw ValueError("canvas_fit_mode must be one of " + py_repr_str_tuple(modes) + ", got " + py_repr(mode));
}
}  // namespace

// An empty state is published from the start, so state() has something to return before any load.
// The requested fit mode is only checked here; init_controls() stores it.
Calibration::Calibration(std::optional<std::string> canvas_fit_mode)
    : requested_fit_mode_(std::move(canvas_fit_mode)), published_(std::make_shared<const CalibrationState>()) {
    if (requested_fit_mode_) check_fit_mode(*requested_fit_mode_);
}

// ---- state --------------------------------------------------------------------------------

Calibration::Pending* Calibration::pending_of_this_thread() const {
    // The caller must hold state_mutex_. The pointer returned points into pending_, so it is good
    // only until the lock is released or an entry is added or erased.
    if (pending_.empty()) return nullptr;
    const auto self = std::this_thread::get_id();
    for (auto& p : pending_) {
        if (p.thread == self) return &p;
    }
    return nullptr;
}

// A thread with an open StateChange reads its own unpublished edits, while other threads go on
// seeing the published state. The shared pointer keeps the snapshot alive, so callers read it
// without the lock, even after a newer one replaces it.
std::shared_ptr<const CalibrationState> Calibration::state() const {
    std::lock_guard lock(state_mutex_);
    if (const Pending* p = pending_of_this_thread()) return p->state;
    return published_;
}

// Swaps the pointer and leaves the old state's contents alone, so snapshots already handed out do
// not change under their readers. Within an open StateChange only this thread's entry moves, and
// nothing shows elsewhere before commit().
void Calibration::put_state(std::shared_ptr<const CalibrationState> next) {
    std::shared_ptr<const CalibrationState> old;  // released after the lock
    std::lock_guard lock(state_mutex_);
    if (Pending* p = pending_of_this_thread()) {
        old = std::exchange(p->state, std::move(next));
    } else {
        old = std::exchange(published_, std::move(next));
    }
}

// Changes nest per thread: an inner one raises the depth of the entry already there, and only the
// outermost adds an entry. That entry begins with the published pointer itself, so opening a
// change copies no state.
Calibration::StateChange::StateChange(Calibration& owner) : owner_(owner) {
    std::lock_guard lock(owner_.state_mutex_);
    if (Pending* p = owner_.pending_of_this_thread()) {
        ++p->depth;
        return;
    }
    owner_.pending_.push_back(Pending{std::this_thread::get_id(), owner_.published_, 1});
}

void Calibration::StateChange::commit() {
    std::shared_ptr<const CalibrationState> old;
    std::lock_guard lock(owner_.state_mutex_);
    Pending* p = owner_.pending_of_this_thread();
    // Set ahead of the early return, because an inner commit has also given up its level;
    // otherwise the destructor would lower the depth a second time.
    done_ = true;
    // Lowering the depth is part of the test. With two nested changes the inner commit takes it
    // from 2 to 1 and returns, and the outer one takes it to 0 and publishes.
    if (!p || --p->depth > 0) return;
    old = std::exchange(owner_.published_, std::move(p->state));
    owner_.pending_.erase(owner_.pending_.begin() + (p - owner_.pending_.data()));
}

// Leaving without commit(), for example through an exception, drops the pending state once the
// outermost level ends. An inner level that ends this way only lowers the depth: its edits stay in
// the entry and are published if the outer level commits.
Calibration::StateChange::~StateChange() {
    if (done_) return;
    // Declared before the lock so that it is destroyed after it; freeing a state with its image
    // tables then does not hold up other threads.
    std::shared_ptr<const CalibrationState> dropped;
    std::lock_guard lock(owner_.state_mutex_);
    Pending* p = owner_.pending_of_this_thread();
    if (!p || --p->depth > 0) return;
    dropped = std::move(p->state);
    owner_.pending_.erase(owner_.pending_.begin() + (p - owner_.pending_.data()));
}

// Replaces the geometry alone and leaves the rectification and canvas as they were, which is why
// adopt() and adapt_to_resolution() call compute_rectification() afterwards.
void Calibration::set_geometry(Geometry geometry) {
    update_state([&](CalibrationState& s) { s.geometry = std::move(geometry); });
}

// The canvas tables and projections are sampled from the rectification, so both change in one
// update and no snapshot pairs a new rectification with an old canvas. Until
// compute_canvas_remap() runs again, canvas_remap() and the depth methods throw.
void Calibration::set_rectification(Rectification rect) {
    update_state([&](CalibrationState& s) {
        s.rect = std::move(rect);
        s.canvas = CanvasState{};
    });
}

void Calibration::set_canvas(CanvasState canvas) {
    update_state([&](CalibrationState& s) { s.canvas = std::move(canvas); });
}

// The defaults go first; in the other order they would overwrite the requested fit mode. The raw
// store makes no check of its own here, since the constructor has already checked the mode.
void Calibration::init_controls() {
    seed_control_defaults();
    if (requested_fit_mode_) store_control_raw(kCanvasFitModeControl, *requested_fit_mode_);
}

std::vector<std::string> Calibration::sdk_params() const {
    std::vector<std::string> names;
    for (const auto& spec : control_specs()) names.push_back(spec.name);
    return names;
}

std::pair<int, int> Calibration::require_image_size() const {
    return state()->geometry.loaded_size();
}

// ---- dict form ----------------------------------------------------------------------------

void check_eye_size(long long w, long long h, const std::string& what) {
    // The side limits are tested before the product, so w * h is formed only from two positive
    // values within kMaxEyeSide. The shift in the message turns a pixel count into units of
    // 1048576 pixels.
    if (w <= 0 || h <= 0 || w > kMaxEyeSide || h > kMaxEyeSide || w * h > kMaxEyePixels)
        throw ValueError(what + " must be an eye size of 1 to " + std::to_string(kMaxEyeSide) + " pixels a side and at most " +
                         std::to_string(kMaxEyePixels >> 20) + " megapixels, got " + std::to_string(w) + "x" +
                         std::to_string(h));
}

// Adds a lower limit to check_eye_size(). Loaded geometry must meet it, while
// adapt_to_resolution() uses the looser check and may go to smaller eyes.
void check_image_size(long long w, long long h, const std::string& what) {
    check_eye_size(w, h, what);
    if (w < kMinEyeSide || h < kMinEyeSide)
        throw ValueError(what + " must be at least " + std::to_string(kMinEyeSide) + " pixels a side, got " +
                         std::to_string(w) + "x" + std::to_string(h));
}

namespace {

// ValueError unless the eye's intrinsics are within reach of a w x h image.
void check_intrinsics(const EyeIntrinsics& e, int w, int h, const std::string& where) {
    // Both focal lengths are measured against the longer side: for a 1280 x 720 eye the limits
    // come from 1280, for f as well as for f * ar.
    const double side = std::max(w, h);
    const double lo = side / kFocalReach, hi = side * kFocalReach;
    const auto focal = [&](double value, const std::string& name) {
        // Written as a negated range test so that NaN, which fails every comparison, is refused
        // too. The same form is used for the principal point below.
        if (!(value >= lo && value <= hi))
            throw ValueError("calibration dict: " + where + " " + name + " must be between " + py_repr(lo) + " and " +
                             py_repr(hi) + " pixels for a " + size_text(w, h) + " eye, got " + py_repr(value));
    };
    focal(e.f, "focal length f");
    focal(e.f * e.ar, "focal length f * ar");
    const auto centre = [&](double value, int extent, const char* name) {
        // The principal point may lie up to one full image extent outside the picture on either
        // side: for a width of 1280, cx may run from -1280 to 2560.
        if (!(value >= -extent && value <= 2.0 * extent))
            throw ValueError("calibration dict: " + where + "['intrinsics']['" + name + "'] must lie between " +
                             py_repr(static_cast<double>(-extent)) + " and " + py_repr(2.0 * extent) + " for a " +
                             size_text(w, h) + " eye, got " + py_repr(value));
    };
    centre(e.cx, w, "cx");
    centre(e.cy, h, "cy");
}

}  // namespace

namespace {

// ValueError unless the distortion of an eye is finite and within kMaxDistortion.
void check_distortion(const cv::Mat& D, const std::string& where) {
    // Finiteness is tested first, because a search for the largest value means nothing once NaN is
    // among the coefficients.
    if (!all_finite(D)) throw ValueError("calibration dict: " + where + " distortion coefficients must be finite");
    // The comma expression fills `largest` before comparing it, and is skipped for an eye without
    // coefficients. Taking absolute values makes one limit serve both signs, so -3 counts as 3.
    if (double largest = 0.0; !D.empty() && (cv::minMaxIdx(cv::abs(D), nullptr, &largest), largest > kMaxDistortion))
        throw ValueError("calibration dict: " + where + " distortion coefficients must lie within -" +
                         py_repr(kMaxDistortion) + " and " + py_repr(kMaxDistortion) + ", got one of magnitude " +
                         py_repr(largest));
}

// The known keys of `base` (a calibration dict or one of its parts), as a list for messages.
std::vector<std::string> keys_of(const Json& base) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : base.as_object()) keys.push_back(key);
    return keys;
}

// KeyError naming the known keys for a patch key that the calibration's dict form does not hold
// (a typo would otherwise be merged in and ignored). Objects the base lacks are not checked.
void check_patch_keys(const Json& base, const Json& patch, const std::string& where,
                      const std::vector<std::string>& also_known = {}) {
    // Where the two sides differ in kind, or are plain values, there are no keys to compare and
    // the later parse judges the value. Arrays are compared only at indexes both have, so a second
    // camera added to a mono calibration is not checked here.
    if (!base.is_object() || !patch.is_object()) {
        if (base.is_array() && patch.is_array()) {
            const auto& b = base.as_array();
            const auto& p = patch.as_array();
            for (std::size_t i = 0; i < p.size() && i < b.size(); ++i)
                check_patch_keys(b[i], p[i], where + "[" + std::to_string(i) + "]");
        }
        return;
    }
    for (const auto& [key, value] : patch.as_object()) {
        if (const Json* old = base.find(key)) {
            check_patch_keys(*old, value, where + "[" + py_repr(key) + "]");
            continue;
        }
        // The extra names hold for the top level only, as the recursive calls do not pass them on.
        // An "extrinsics" key inside a camera entry is therefore still unknown.
        if (std::find(also_known.begin(), also_known.end(), key) != also_known.end()) continue;
        auto known = keys_of(base);
        for (const auto& k : also_known)
            if (std::find(known.begin(), known.end(), k) == known.end()) known.push_back(k);
        throw KeyError("calibration patch: unknown key " + py_repr(key) + (where.empty() ? "" : " in " + where) +
                       "; known keys: " + py_repr_str_list(known));
    }
}

}  // namespace

// Range checks on a complete geometry, shared by dict loading and set_image_size(). A mono
// calibration stops after the left eye, so its right-eye and extrinsics fields are not looked at.
void check_geometry(const Geometry& g) {
    const auto [w, h] = g.loaded_size();
    check_image_size(w, h, "calibration dict: 'image_size'");
    for (int i = 0; i < (g.is_stereo ? 2 : 1); ++i) {
        const std::string where = "'cameras'[" + std::to_string(i) + "]";
        const EyeIntrinsics& e = i == 0 ? g.left : g.right;
        if (!e.finite())
            throw ValueError("calibration dict: " + where + " intrinsics f, ar, cx and cy must be finite");
        if (!(e.f > 0.0) || !(e.ar > 0.0))
            throw ValueError("calibration dict: " + where + " focal length f and aspect ratio ar must be positive");
        check_intrinsics(e, w, h, where);
        check_distortion(i == 0 ? g.D_left : g.D_right, where);
    }
    if (!g.is_stereo) return;
    const bool finite = !g.T.empty() && cv::checkRange(g.T) && cv::checkRange(cv::Mat(g.rvec));
    if (!finite) throw ValueError("calibration dict: 'extrinsics' rotation and translation must be finite");
    const double length = cv::norm(g.T);
    // Finite components can still give an infinite length, since the norm squares them: 1e200
    // does. The negated test catches that case, and the message then says so in words instead of
    // printing the number.
    if (!(length <= kMaxBaselineM)) {
        cv::Mat t;
        g.T.convertTo(t, CV_64F);
        std::string given;
        for (int i = 0; i < static_cast<int>(t.total()); ++i) given += (i ? ", " : "[") + py_repr(t.at<double>(i));
        throw ValueError("calibration dict: 'extrinsics'['translation'] " + given + "] is too large: its length must be at most " +
                         py_repr(kMaxBaselineM) + " metres, got " +
                         (std::isfinite(length) ? py_repr(length) + " metres" : std::string("more than any float holds")) +
                         "; give the right eye's offset from the left in metres (a stereo baseline is a few centimetres)");
    }
    // Anything shorter than 1e-9 metres counts as zero, so rounding dust does not pass for a
    // baseline.
    if (!(length >= 1e-9))
        throw ValueError("calibration dict: 'extrinsics'['translation'] is zero: zero baseline \xe2\x80\x94 calibration invalid");
}

// Builds a separate Geometry and stores nothing, so a throw at any step leaves the calibration as
// it was. Shape and type are checked along the way, and the ranges that depend on several fields
// together are left to check_geometry() at the end.
Geometry Calibration::parse_geometry(const Json& dict) {
    require_object(dict, "the calibration");
    const std::string kind = [&] {
        const Json& k = member(dict, "polymorphic_name", "the calibration");
        if (!k.is_string()) throw TypeError("calibration dict: 'polymorphic_name' must be a str, got " + json_type_name(k));
        return k.as_string();
    }();
    if (kind != polymorphic_name())
        throw ValueError("calibration dict of kind " + py_repr(kind) + " cannot load into a " +
                         py_repr(polymorphic_name()) + " calibration; build it with Calibration.from_dict");
    Geometry g;
    const auto& size = require_array(member(dict, "image_size", "the calibration"), "'image_size'", 2);
    g.image_size = std::make_pair(require_int(size[0], "'image_size'[0]"), require_int(size[1], "'image_size'[1]"));
    check_image_size(g.image_size->first, g.image_size->second, "calibration dict: 'image_size'");

    const auto& cameras = require_array(member(dict, "cameras", "the calibration"), "'cameras'");
    if (cameras.empty() || cameras.size() > 2)
        throw ValueError("calibration dict: 'cameras' must hold 1 (mono) or 2 (stereo) camera entries, got " +
                         std::to_string(cameras.size()));
    g.is_stereo = cameras.size() == 2;
    // A mono dict may carry "extrinsics" as null but not with content: ignoring a real stereo pose
    // would hide that the second camera entry is missing.
    if (const Json* ext = dict.find("extrinsics"); !g.is_stereo && ext && !ext->is_null())
        throw ValueError("calibration dict: 'extrinsics' describe a stereo pair but 'cameras' holds 1 camera entry; "
                         "a stereo calibration needs 2 (left, right), a mono one no 'extrinsics'");
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        const std::string where = "'cameras'[" + std::to_string(i) + "]";
        require_object(cameras[i], where);
        const Json& intr = require_object(member(cameras[i], "intrinsics", where), where + "['intrinsics']");
        EyeIntrinsics e;
        e.f = require_finite(member(intr, "f", where), where + "['intrinsics']['f']");
        e.ar = require_finite(member(intr, "ar", where), where + "['intrinsics']['ar']");
        e.cx = require_finite(member(intr, "cx", where), where + "['intrinsics']['cx']");
        e.cy = require_finite(member(intr, "cy", where), where + "['intrinsics']['cy']");
        cv::Mat D = extract_distortion(cameras[i]);
        if (D.empty()) D = cv::Mat::zeros(0, 1, CV_64F);
        cv::Mat D64;
        D.convertTo(D64, CV_64F);
        // Coefficients are kept as a single column of doubles whatever shape they came in: a 1 x 5
        // row becomes 5 x 1.
        D64 = D64.reshape(1, static_cast<int>(D64.total())).clone();
        (i == 0 ? g.left : g.right) = e;
        (i == 0 ? g.D_left : g.D_right) = D64;
    }
    if (g.is_stereo) {
        const Json& ext = require_object(member(dict, "extrinsics", "the calibration"), "'extrinsics'");
        const auto& rot = require_array(member(ext, "rotation", "'extrinsics'"), "'extrinsics'['rotation']", 3);
        const auto& tr = require_array(member(ext, "translation", "'extrinsics'"), "'extrinsics'['translation']", 3);
        g.T = cv::Mat(3, 1, CV_64F);
        for (int k = 0; k < 3; ++k) {
            g.rvec[k] = require_finite(rot[k], "'extrinsics'['rotation']");
            g.T.at<double>(k) = require_finite(tr[k], "'extrinsics'['translation']");
        }
        // R is derived from the rotation vector instead of being read from the dict, so the two
        // stored forms agree.
        cv::Rodrigues(cv::Mat(g.rvec), g.R);
    }
    check_geometry(g);
    return g;
}

// The common path for values from a dict and from control_set(): it brings the value to the
// control's type and checks the fit mode by name. control_set() adds its clamping afterwards; dict
// loading does not.
ControlValue Calibration::stored_control_value(const std::string& name, const ControlValue& value) const {
    const ControlSpec& spec = resolve_control(name);
    ControlValue v = coerce(spec, value);  // a number must be finite
    if (name == kCanvasFitModeControl) check_fit_mode(std::get<std::string>(v));
    return v;
}

std::vector<std::pair<std::string, ControlValue>> Calibration::parse_control_values(const Json& dict) const {
    std::vector<std::pair<std::string, ControlValue>> values;
    // Walks the known controls, not the dict, so unrelated keys are ignored. A control that is
    // absent or null is left out of the result, and adopt() then does not store it.
    for (const auto& spec : control_specs()) {
        const Json* found = dict.find(spec.name);
        if (!found || found->is_null()) continue;
        values.emplace_back(spec.name, stored_control_value(spec.name, control_value_from_json(*found)));
    }
    return values;
}

void Calibration::adopt(Geometry geometry, const std::vector<std::pair<std::string, ControlValue>>& controls) {
    // The rectification comes last because it must be computed from the new geometry and the new
    // control values together.
    transaction([&] {
        for (const auto& [name, value] : controls) store_control_raw(name, value);
        set_geometry(std::move(geometry));
        compute_rectification();
    });
}

void Calibration::load(const Json& dict) {
    // Geometry and controls are both parsed before adopt() begins, so a bad value in either throws
    // with nothing stored.
    Geometry g = parse_geometry(dict);
    adopt(std::move(g), parse_control_values(dict));
}

// Writes the form that parse_geometry() reads. apply_update() also uses it as the base of a patch,
// so the keys written here decide which patch keys are accepted: renaming one makes patches with
// the old name fail.
Json Calibration::to_json() {
    const auto s = state();
    const Geometry& g = s->geometry;
    Json out = Json::object();
    out.set("polymorphic_name", polymorphic_name());
    if (g.image_size)
        out.set("image_size", Json::Array{Json(g.image_size->first), Json(g.image_size->second)});
    else
        out.set("image_size", Json());
    Json cameras = Json::array();
    const int n = g.is_stereo ? 2 : 1;
    for (int i = 0; i < n; ++i) {
        const EyeIntrinsics& e = i == 0 ? g.left : g.right;
        Json intr = Json::object();
        intr.set("f", e.f);
        intr.set("ar", e.ar);
        intr.set("cx", e.cx);
        intr.set("cy", e.cy);
        Json data = Json::object();
        data.set("parameters", distortion_params(i == 0 ? g.D_left : g.D_right));
        Json wrapper = Json::object();
        wrapper.set("data", std::move(data));
        Json model = Json::object();
        model.set("ptr_wrapper", std::move(wrapper));
        Json cam = Json::object();
        cam.set("intrinsics", std::move(intr));
        cam.set("model", std::move(model));
        cameras.push_back(std::move(cam));
    }
    out.set("cameras", std::move(cameras));
    if (g.is_stereo) {
        Json ext = Json::object();
        ext.set("rotation", Json::Array{Json(g.rvec[0]), Json(g.rvec[1]), Json(g.rvec[2])});
        Json::Array t;
        for (int k = 0; k < 3; ++k) t.emplace_back(g.T.empty() ? 0.0 : g.T.at<double>(k));
        ext.set("translation", std::move(t));
        out.set("extrinsics", std::move(ext));
    }
    // Controls sit at the top level beside the geometry keys, which is where
    // parse_control_values() looks for them.
    for (const auto& [name, value] : controls_to_dict()) out.set(name, control_value_to_json(value));
    return out;
}

// Objects merge key by key, and everything else is replaced, apart from arrays of objects. A patch
// of {"cameras": [{"intrinsics": {"f": 900}}]} changes only the left f, while {"image_size": [640,
// 480]} replaces the whole pair. A null in the patch is stored as null; it does not remove the
// key.
Json merge_patch(const Json& base, const Json& patch) {
    if (base.is_object() && patch.is_object()) {
        Json out = base;
        for (const auto& [key, value] : patch.as_object()) {
            const Json* old = base.find(key);
            out.set(key, old ? merge_patch(*old, value) : value);
        }
        return out;
    }
    if (base.is_array() && patch.is_array()) {
        const auto& b = base.as_array();
        const auto& p = patch.as_array();
        const auto is_object = [](const Json& j) { return j.is_object(); };
        // The emptiness tests matter because all_of is true for an empty array; an empty patch
        // array is meant to replace the base. As a shorter patch keeps the remaining items, one
        // camera entry patched onto a stereo pair does not make it mono.
        if (!b.empty() && !p.empty() && std::all_of(b.begin(), b.end(), is_object) &&
            std::all_of(p.begin(), p.end(), is_object)) {
            // Item by item: items the patch lacks are kept, items beyond the base are added.
            Json::Array out;
            for (std::size_t i = 0; i < std::max(b.size(), p.size()); ++i) {
                if (i >= p.size()) out.push_back(b[i]);
                else if (i >= b.size()) out.push_back(p[i]);
                else out.push_back(merge_patch(b[i], p[i]));
            }
            return Json(std::move(out));
        }
    }
    return patch;
}

void Calibration::apply_update(const Json& patch) {
    require_object(patch, "the patch");
    const Json current = to_json();
    // Must come before the merge, which would take in a misspelt key without complaint.
    // "extrinsics" is allowed by name because a mono calibration does not write it, and a patch
    // that adds a second camera has to supply it.
    check_patch_keys(current, patch, "", {"extrinsics"});
    const Json merged = merge_patch(current, patch);
    // The merged dict goes through the same parse as a full load, so a patch that is fine by
    // itself but clashes with the current values is refused before anything is stored.
    Geometry g = parse_geometry(merged);
    adopt(std::move(g), parse_control_values(merged));
}

void Calibration::set_image_size(int width, int height) {
    // Works on a copy and stores it only after the check. The intrinsics are neither scaled nor
    // rectified anew here; adapt_to_resolution() is the method that does both.
    Geometry g = geometry();
    g.image_size = std::make_pair(width, height);
    // A calibration without intrinsics yet (a lens model filling its state) only needs a usable size.
    if (g.left.f > 0.0) check_geometry(g);
    else check_image_size(width, height, "image_size");
    set_geometry(std::move(g));
}

// ---- controls -----------------------------------------------------------------------------

ControlValue Calibration::control_set(const std::string& name, const ControlValue& value) {
    const ControlSpec& spec = resolve_control(name);
    ControlValue applied = stored_control_value(name, value);
    // A setter clamps into [min, max], except the value the lens model gives a meaning of its own.
    const auto marker = control_marker(name);
    const auto* number = std::get_if<double>(&applied);
    // The marker is matched exactly and only for floating-point values. If a control ranged from 0
    // to 1 with a marker of -1, then -1 would be kept while -2 would become 0.
    if (!(marker && number && *number == *marker)) applied = clamp_control_value(spec, applied);
    transaction([&] {
        store_control_raw(name, applied);
        compute_rectification();
    });
    // Returns the value as stored, so a caller can tell when its request was clamped.
    return applied;
}

ControlValue control_value_from_json(const Json& value) {
    if (value.is_null()) return std::monostate{};
    if (value.is_bool()) return value.as_bool();
    if (value.is_int()) return value.as_int();
    if (value.is_float()) return value.as_double();
    if (value.is_string()) return value.as_string();
    throw TypeError("calibration dict: a control value must be a number, a bool or a str, got " + json_type_name(value));
}

Json control_value_to_json(const ControlValue& value) {
    return std::visit(
        [](const auto& v) -> Json {
            using V = std::decay_t<decltype(v)>;
            // The branch is chosen at compile time, so no Json has to be constructible from
            // monostate. An unset value becomes null, which control_value_from_json() turns back
            // into unset.
            if constexpr (std::is_same_v<V, std::monostate>) return Json();
            else return Json(v);
        },
        value);
}

// ---- resolution ---------------------------------------------------------------------------

void Calibration::adapt_to_resolution(int eye_w, int eye_h) {
    check_eye_size(eye_w, eye_h, "adapt_to_resolution(eye_w, eye_h)");
    const auto [w0, h0] = require_image_size();
    // The sizes are captured as copies under their own names because C++17 lambdas cannot capture
    // structured bindings directly.
    transaction([&, w0 = w0, h0 = h0] {
        // At an unchanged size the scaling is skipped, but the rectification below is still
        // computed again.
        if (eye_w != w0 || eye_h != h0) {
            const double sx = static_cast<double>(eye_w) / w0;
            const double sy = static_cast<double>(eye_h) / h0;
            Geometry g = geometry();
            for (EyeIntrinsics* e : {&g.left, &g.right}) {
                e->f *= sx;
                // f follows the width, so ar takes the remaining factor and f * ar follows the
                // height. From 1280 x 720 to 640 x 240, f = 800 becomes 400 and ar = 1 becomes
                // 0.667, which gives a vertical focal length of 266.7, a third of 800.
                e->ar *= sy / sx;
                // Pixel centres lie on whole numbers, so the image begins at -0.5 and the shift by
                // half a pixel scales from the true edge. The middle of a 1280 wide eye, 639.5,
                // lands on 319.5, the middle of 640.
                e->cx = (e->cx + 0.5) * sx - 0.5;
                e->cy = (e->cy + 0.5) * sy - 0.5;
            }
            g.image_size = std::make_pair(eye_w, eye_h);
            set_geometry(std::move(g));
        }
        compute_rectification();
    });
}

// ---- rectification services ---------------------------------------------------------------

std::pair<cv::Mat, cv::Mat> Calibration::init_undistort_rectify_map(const cv::Mat& K, const cv::Mat& D,
                                                                    const cv::Mat& R, const cv::Mat& P, cv::Size size) {
    cv::Mat m1, m2;
    cv::initUndistortRectifyMap(K, D, R, P, size, MAP_TYPE, m1, m2);
    return {m1, m2};
}

// Drops the canvas but keeps the rectification, so compute_canvas_remap() is enough to restore it.
void Calibration::invalidate_canvas_state() { set_canvas(CanvasState{}); }

// ---- canvas -------------------------------------------------------------------------------

namespace {

// Canvas tables of one eye: samples the eye's native tables at the canvas pixels' eye positions.
std::pair<cv::Mat, cv::Mat> fitted_eye_tables(const cv::Mat& m1, const cv::Mat& m2, const CanvasFit& fit,
                                              cv::Size canvas, bool pad_invalid) {
    cv::Mat native_x, native_y;
    // The tables are unpacked to plain float coordinates because they are about to be interpolated
    // themselves. Folding the canvas fit into the tables lets canvas_remap() go from source to
    // canvas in one resampling step.
    cv::convertMaps(m1, m2, native_x, native_y, CV_32FC1);
    const cv::Matx33d& A = fit.eye_to_canvas;
    // One scale is used for both axes, so eye_to_canvas must scale x and y alike. Each canvas
    // position is mapped back through it: with a scale of 0.5 and an offset of 60, canvas row 100
    // samples eye row 80.
    const double s = A(0, 0);
    cv::Mat sample_x(canvas, CV_32FC1), sample_y(canvas, CV_32FC1);
    std::vector<float> xs(canvas.width);
    for (int u = 0; u < canvas.width; ++u) xs[u] = static_cast<float>((u - A(0, 2)) / s);
    for (int v = 0; v < canvas.height; ++v) {
        const float y = static_cast<float>((v - A(1, 2)) / s);
        float* px = sample_x.ptr<float>(v);
        float* py = sample_y.ptr<float>(v);
        for (int u = 0; u < canvas.width; ++u) {
            px[u] = xs[u];
            py[u] = y;
        }
    }
    cv::Mat canvas_x, canvas_y;
    // Positions just outside the native table repeat its edge entry. A constant border would blend
    // in zeros, which as coordinates point at the top left of the source image.
    cv::remap(native_x, canvas_x, sample_x, sample_y, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    cv::remap(native_y, canvas_y, sample_x, sample_y, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    if (pad_invalid) {
        const CanvasLayout& l = fit.layout;
        // The mask marks everything but the valid rectangle. Coordinates of -1 lie outside the
        // source image, so the constant border in canvas_remap() paints the padding black.
        cv::Mat mask(canvas, CV_8UC1, cv::Scalar(255));
        mask(cv::Rect(l.pad_x, l.pad_y, l.valid_w, l.valid_h)).setTo(0);
        canvas_x.setTo(-1.0f, mask);
        canvas_y.setTo(-1.0f, mask);
    }
    cv::Mat out1, out2;
    cv::convertMaps(canvas_x, canvas_y, out1, out2, MAP_TYPE);
    return {out1, out2};
}

cv::Mat projection_in_canvas(const cv::Matx33d& A, const cv::Mat& P) {
    if (P.empty()) return {};
    cv::Mat P64;
    P.convertTo(P64, CV_64F);
    // Multiplying from the left carries rectified pixels on into canvas pixels, so focal length
    // and principal point follow the fit: a focal length of 800 at a scale of 0.5 becomes 400.
    return cv::Mat(A) * P64;
}

}  // namespace

void Calibration::compute_canvas_remap(int canvas_w, int canvas_h) {
    check_canvas_size(canvas_w, canvas_h);
    compute_fitted_canvas(canvas_w, canvas_h);
}

void check_canvas_size(long long w, long long h) {
    if (w <= 0 || h <= 0 || w > kMaxEyeSide || h > kMaxEyeSide || w * h > kMaxEyePixels)
        throw ValueError("compute_canvas_remap(canvas_w, canvas_h) takes a canvas of 1 to " + std::to_string(kMaxEyeSide) +
                         " pixels a side and at most " + std::to_string(kMaxEyePixels >> 20) + " megapixels, got " +
                         std::to_string(w) + "x" + std::to_string(h));
}

void Calibration::compute_fitted_canvas(int canvas_w, int canvas_h) {
    // The snapshot is held for the whole call, so the references taken from it stay valid and
    // belong together even if another thread publishes a new state meanwhile.
    const auto s = state();
    const Rectification& rect = s->rect;
    const CanvasState& canvas = s->canvas;
    if (!rect.maps.has_left()) throw RuntimeError("compute_canvas_remap before _compute_rectification");
    const auto [eye_w, eye_h] = s->geometry.loaded_size();
    const CanvasFit fit = fit_eye_into_canvas(canvas_fit_mode(), eye_w, eye_h, canvas_w, canvas_h);
    const cv::Size size(canvas_w, canvas_h);
    // Only the letterbox fit leaves bars to blank out; the crop fit fills the whole canvas.
    const bool pad = canvas_fit_mode() == kFitLetterbox;
    CanvasState next;
    std::tie(next.maps.m1l, next.maps.m2l) = fitted_eye_tables(rect.maps.m1l, rect.maps.m2l, fit, size, pad);
    // For a mono calibration the right tables stay empty, which is what canvas_remap() tests
    // before it accepts a right image.
    if (!rect.maps.m1r.empty())
        std::tie(next.maps.m1r, next.maps.m2r) = fitted_eye_tables(rect.maps.m1r, rect.maps.m2r, fit, size, pad);
    next.layout = fit.layout;
    next.P_left_canvas = projection_in_canvas(fit.eye_to_canvas, rect.P_left);
    next.P_right_canvas = projection_in_canvas(fit.eye_to_canvas, rect.P_right);
    if (!all_finite(next.P_left_canvas) || !all_finite(next.P_right_canvas))
        throw RuntimeError("canvas projection is not finite — calibration invalid");
    next.focal_canvas_px = next.P_left_canvas.empty() ? 0.0 : next.P_left_canvas.at<double>(0, 0);
    // Reuse the buffers when the size is unchanged: nothing is allocated per call.
    const bool same = !canvas.buf_l.empty() && canvas.buf_l.size() == size;
    // Copying a Mat shares its pixels, so at an unchanged size the new state draws into the same
    // memory as the one before it.
    next.buf_l = same ? canvas.buf_l : cv::Mat(size, CV_8UC3);
    next.buf_r = same && !canvas.buf_r.empty() ? canvas.buf_r : cv::Mat(size, CV_8UC3);
    set_canvas(std::move(next));
}

std::pair<cv::Mat, cv::Mat> Calibration::canvas_remap(const cv::Mat& left, const cv::Mat& right) {
    // The images returned are views of the state's buffers, not copies: the next call at the same
    // canvas size overwrites them, so a caller that wants to keep one must clone it.
    const auto s = state();
    const CanvasState& canvas = s->canvas;
    if (!canvas.layout) throw RuntimeError("compute_canvas_remap not called yet");
    const auto check_eye = [&](const cv::Mat& eye, const char* which) {
        if (eye.type() != CV_8UC3)
            throw ValueError(std::string(which) + " eye must be an 8-bit BGR image (height x width x 3, uint8)");
        const auto [w, h] = s->geometry.loaded_size();
        // The tables hold source coordinates for the calibrated eye size, so an image of another
        // size would be sampled at the wrong places.
        if (eye.cols != w || eye.rows != h)
            throw ValueError(std::string(which) + " eye is " + size_text(eye.cols, eye.rows) +
                             " but the calibration is at " + size_text(w, h) + "; call adapt_to_resolution first");
    };
    check_eye(left, "left");
    if (!right.empty()) {
        check_eye(right, "right");
        if (canvas.maps.m1r.empty()) throw ValueError("this calibration has one eye; pass right=None");
    }
    // The buffers' headers are copied: remap fills the shared pixels (same size and type, so
    // nothing is reallocated) while the state itself stays untouched.
    cv::Mat buf_l = canvas.buf_l;
    cv::remap(left, buf_l, canvas.maps.m1l, canvas.maps.m2l, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    if (right.empty()) return {buf_l, cv::Mat()};
    cv::Mat buf_r = canvas.buf_r;
    cv::remap(right, buf_r, canvas.maps.m1r, canvas.maps.m2r, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    return {buf_l, buf_r};
}

// ---- pinhole depth ------------------------------------------------------------------------

namespace {
cv::Mat as_single_channel(const cv::Mat& m, const char* what) {
    if (m.dims != 2 || m.channels() != 1) throw ValueError(std::string(what) + " must be a 2-D (height x width) map");
    return m;
}
}  // namespace

cv::Mat Calibration::disparity_to_depth(const cv::Mat& disparity_canvas_px) {
    const auto s = state();
    const CanvasState& canvas = s->canvas;
    if (!canvas.layout) throw RuntimeError("compute_canvas_remap not called yet");
    const cv::Mat d = as_single_channel(disparity_canvas_px, "disparity");
    cv::Mat d64;
    d.convertTo(d64, CV_64F);
    // Focal length in canvas pixels times baseline in metres; dividing by a disparity in pixels
    // gives metres. With 400 pixels and 0.06 m the product is 24, and a disparity of 12 gives a
    // depth of 2 m.
    const double fb = canvas.P_left_canvas.empty() ? 0.0 : canvas.P_left_canvas.at<double>(0, 0) * s->rect.baseline_m;
    cv::Mat depth = cv::Mat::zeros(d.size(), CV_32FC1);
    for (int v = 0; v < d64.rows; ++v) {
        const double* src = d64.ptr<double>(v);
        float* dst = depth.ptr<float>(v);
        for (int u = 0; u < d64.cols; ++u) {
            // The negated test skips NaN together with small and negative disparities. Skipped
            // pixels keep the 0 that the map was filled with, so 0 stands for no depth.
            if (!(src[u] > DISPARITY_VALID_PX)) continue;
            const double z = fb / src[u];
            if (std::isfinite(z) && z > 0.0) dst[u] = static_cast<float>(z);
        }
    }
    return depth;
}

cv::Mat Calibration::depth_to_point_cloud(const cv::Mat& depth_in) {
    const auto s = state();
    const CanvasState& canvas = s->canvas;
    if (!canvas.layout || canvas.P_left_canvas.empty()) throw RuntimeError("compute_canvas_remap not called yet");
    const cv::Mat depth = as_single_channel(depth_in, "depth");
    cv::Mat z;
    depth.convertTo(z, CV_32F);
    // The left canvas projection is used, so the depth map must be in canvas pixels, as
    // disparity_to_depth() gives for a canvas disparity.
    const cv::Mat& P = canvas.P_left_canvas;
    const double fx = P.at<double>(0, 0), fy = P.at<double>(1, 1), cx = P.at<double>(0, 2), cy = P.at<double>(1, 2);
    cv::Mat cloud(z.size(), CV_32FC3);
    for (int v = 0; v < z.rows; ++v) {
        const float* zr = z.ptr<float>(v);
        cv::Vec3f* out = cloud.ptr<cv::Vec3f>(v);
        // The vertical ray slope is the same along a row, so it is computed once per row.
        const float yk = static_cast<float>((v - cy) / fy);
        for (int u = 0; u < z.cols; ++u) {
            const float xk = static_cast<float>((u - cx) / fx);
            // The ray through the pixel is scaled by its depth: with fx = 400 and cx = 320, column
            // 520 has a slope of 0.5, and a depth of 2 m puts the point 1 m to the side. A pixel
            // of depth 0 becomes the point (0, 0, 0), so the cloud keeps the map's height and
            // width.
            out[u] = cv::Vec3f(xk * zr[u], yk * zr[u], zr[u]);
        }
    }
    return cloud;
}

}  // namespace zavo::calibration
