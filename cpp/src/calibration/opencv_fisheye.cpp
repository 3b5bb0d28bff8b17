/*
 * Maps a stereo pair of fisheye eyes onto equirectangular (ERP) pictures and turns disparities
 * between those pictures into ranges and 3-D points. compute_rectification derives two rotations
 * that put the x axis along the baseline, then builds remap tables at the loaded eye size.
 * compute_canvas_remap needs those rotations in the shared state; it samples again at canvas size
 * and records the fields of view that disparity_to_depth reads. depth_to_point_cloud scales unit
 * rays by range and caches the rays behind pc_mutex_. Both angle helpers must keep the same
 * sampling, or depths stop matching the maps.
 */
#include "zavo/calibration/opencv_fisheye.hpp"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <numbers>

#include "dict_access.hpp"
#include "zavo/common/errors.hpp"
#include "zavo/common/repr.hpp"
#include "zavo/common/immortal.hpp"

namespace zavo::calibration {

namespace {
constexpr const char* kNames[4] = {"k1", "k2", "k3", "k4"};

// Rays of an out_w x out_h ERP grid in the rectified frame, row-major.
std::vector<cv::Vec3d> erp_rays(int out_w, int out_h, double hfov, double vfov) {
    std::vector<double> sin_t(out_w), cos_t(out_w);
    for (int u = 0; u < out_w; ++u) {
        // Column u samples the left edge of its angular cell: with out_w = 4 and hfov = pi the
        // azimuths are -pi/2, -pi/4, 0 and pi/4. Column out_w / 2 looks straight ahead and +hfov /
        // 2 is not reached.
        const double theta = (static_cast<double>(u) / out_w - 0.5) * hfov;
        sin_t[u] = std::sin(theta);
        cos_t[u] = std::cos(theta);
    }
    std::vector<cv::Vec3d> rays(static_cast<std::size_t>(out_w) * out_h);
    for (int v = 0; v < out_h; ++v) {
        // Row 0 is the highest elevation, +vfov / 2. The y component below is -sin(phi) because y
        // points down in the camera frame.
        const double phi = (0.5 - static_cast<double>(v) / out_h) * vfov;
        const double cp = std::cos(phi), sp = std::sin(phi);
        for (int u = 0; u < out_w; ++u) rays[static_cast<std::size_t>(v) * out_w + u] = {sin_t[u] * cp, -sp, cos_t[u] * cp};
    }
    return rays;
}

// Tables of one eye: each ray rotated into the camera (R_rect^T) and projected; -1 behind the eye.
std::pair<cv::Mat, cv::Mat> erp_eye_tables(const std::vector<cv::Vec3d>& rays, const cv::Mat& R_rect, const cv::Mat& K,
                                           const cv::Mat& D, int out_w, int out_h) {
    // The rectifying matrix takes camera directions to the rectified frame. It is a rotation, so
    // its transpose is its inverse and takes the rays back.
    const cv::Matx33d Rt = cv::Matx33d(R_rect).t();
    std::vector<cv::Vec3d> cam(rays.size());
    for (std::size_t i = 0; i < rays.size(); ++i) cam[i] = Rt * rays[i];
    std::vector<cv::Vec2d> proj;
    cv::Mat D4;
    D.convertTo(D4, CV_64F);
    D4 = D4.reshape(1, static_cast<int>(D4.total()));
    cv::fisheye::projectPoints(cam, proj, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), K, D4);
    cv::Mat map_x(out_h, out_w, CV_32FC1), map_y(out_h, out_w, CV_32FC1);
    for (int v = 0; v < out_h; ++v) {
        float* px = map_x.ptr<float>(v);
        float* py = map_y.ptr<float>(v);
        for (int u = 0; u < out_w; ++u) {
            const std::size_t i = static_cast<std::size_t>(v) * out_w + u;
            // The fisheye model divides by z, so a ray behind the eye would fold onto a valid
            // pixel in front. The negated test also catches z = 0 and NaN, and -1 lies outside the
            // source picture.
            const bool behind = !(cam[i][2] > 0.0);
            px[u] = behind ? -1.0f : static_cast<float>(proj[i][0]);
            py[u] = behind ? -1.0f : static_cast<float>(proj[i][1]);
        }
    }
    cv::Mat m1, m2;
    cv::convertMaps(map_x, map_y, m1, m2, MAP_TYPE);
    return {m1, m2};
}

// Azimuth per column and elevation per row, in single precision.
void canvas_angles(int W, int H, double hfov, double vfov, std::vector<float>& theta, std::vector<float>& phi) {
    theta.resize(W);
    phi.resize(H);
    const float hf = static_cast<float>(hfov), vf = static_cast<float>(vfov);
    const float wf = static_cast<float>(W), hh = static_cast<float>(H);
    for (int u = 0; u < W; ++u) theta[u] = (static_cast<float>(u) / wf - 0.5f) * hf;
    for (int v = 0; v < H; ++v) phi[v] = (0.5f - static_cast<float>(v) / hh) * vf;
}

cv::Mat two_d(const cv::Mat& m, const char* what) {
    if (m.dims != 2 || m.channels() != 1) throw ValueError(std::string(what) + " must be a 2-D (height x width) map");
    return m;
}
}  // namespace

cv::Mat fisheye_distortion_from_params(const Json& parameters) { return detail::coefficient_column(parameters, kNames); }

Json fisheye_params_from_distortion(const cv::Mat& D) { return detail::coefficient_records(D, kNames, kNames); }

const std::vector<ControlSpec>& OpenCVFisheyeCalibration::specs() {
    static const auto& specs = immortal(std::vector<ControlSpec>{
        float_control("horizontal_fov_rad", std::numbers::pi, "Horizontal FoV", 0.0001, 2.0 * std::numbers::pi, 0.001,
                      "rad"),
        float_control("vertical_fov_rad", std::numbers::pi, "Vertical FoV", 0.0001, 2.0 * std::numbers::pi, 0.001,
                      "rad"),
        canvas_fit_mode_spec(),
    });
    return specs;
}

OpenCVFisheyeCalibration::OpenCVFisheyeCalibration(std::optional<double> horizontal_fov_rad,
                                                   std::optional<double> vertical_fov_rad,
                                                   std::optional<std::string> canvas_fit_mode)
    : Calibration(std::move(canvas_fit_mode)) {
    init_controls();
    if (horizontal_fov_rad)
        store_control_raw("horizontal_fov_rad", stored_control_value("horizontal_fov_rad", *horizontal_fov_rad));
    if (vertical_fov_rad)
        store_control_raw("vertical_fov_rad", stored_control_value("vertical_fov_rad", *vertical_fov_rad));
}

cv::Mat OpenCVFisheyeCalibration::extract_distortion(const Json& camera) {
    return fisheye_distortion_from_params(detail::lens_parameters(camera));
}

Json OpenCVFisheyeCalibration::distortion_params(const cv::Mat& D) { return fisheye_params_from_distortion(D); }

// Builds the rectified axes from the baseline: x along T, y as close to the camera's own y as a
// right angle allows, z completing a right-handed frame. For T = (0.12, 0, 0) the left rotation is
// the identity. A failed check throws before anything is published.
void OpenCVFisheyeCalibration::compute_rectification() {
    const auto state_now = state();
    const Geometry& g = state_now->geometry;
    const auto [w, h] = g.loaded_size();
    if (!g.is_stereo) throw NotImplementedError(kFisheyeMonoMessage);
    if (g.R.empty() || g.T.empty() || g.D_left.empty() || g.D_right.empty()) throw AssertionError("");
    const cv::Vec3d T(g.T.at<double>(0), g.T.at<double>(1), g.T.at<double>(2));
    const double baseline = cv::norm(T);
    // Written as a negated >= so that a NaN baseline is refused too.
    if (!(baseline >= 1e-9)) throw RuntimeError("zero baseline \xe2\x80\x94 calibration invalid");
    const cv::Vec3d e1 = T / baseline;
    cv::Vec3d hint(0.0, 1.0, 0.0);
    cv::Vec3d e2 = hint - hint.dot(e1) * e1;
    double n = cv::norm(e2);
    // With a near-vertical baseline nothing usable is left of the y hint, so z takes over: T = (0,
    // 0.1, 0) gives e2 = (0, 0, 1) and e3 = (1, 0, 0).
    if (n < 1e-6) {
        hint = cv::Vec3d(0.0, 0.0, 1.0);
        e2 = hint - hint.dot(e1) * e1;
        n = cv::norm(e2);
    }
    e2 /= n;
    const cv::Vec3d e3 = e1.cross(e2);
    cv::Mat R_rect_left = (cv::Mat_<double>(3, 3) << e1[0], e1[1], e1[2], e2[0], e2[1], e2[2], e3[0], e3[1], e3[2]);
    // g.R acts first and carries a right-eye direction into the left frame, where the left
    // rotation applies; both eyes then share one set of axes.
    cv::Mat R_rect_right = R_rect_left * g.R;
    const double hfov = horizontal_fov_rad();
    for (const auto& [name, fov] : {std::pair<const char*, double>{"horizontal_fov_rad", hfov},
                                    std::pair<const char*, double>{"vertical_fov_rad", vertical_fov_rad()}})
        if (!(std::isfinite(fov) && fov > 0.0))
            throw ValueError(std::string(name) + " must be a positive, finite angle in radians, got " + py_repr(fov));
    // ERP scale is pixels per radian, constant across the width: 1920 px over pi gives about 611.
    // A tiny angle can still overflow this to infinity, hence the check after it.
    const double focal = w / hfov;
    if (!std::isfinite(focal)) throw RuntimeError("rectified focal length is not finite \xe2\x80\x94 calibration invalid");

    Rectification next;
    next.R_rect_left = R_rect_left;
    next.R_rect_right = R_rect_right;
    next.R1 = R_rect_left;
    next.R2 = R_rect_right;
    next.baseline_m = baseline;
    next.focal_px = focal;
    // The rotations are passed in because the state still holds the previous ones until
    // set_rectification publishes next as a whole.
    next.maps = build_erp_maps(w, h, R_rect_left, R_rect_right);
    set_rectification(std::move(next));
}

RemapTables OpenCVFisheyeCalibration::build_erp_maps(int out_w, int out_h) const {
    const auto s = state();
    return build_erp_maps(out_w, out_h, s->rect.R_rect_left, s->rect.R_rect_right);
}

RemapTables OpenCVFisheyeCalibration::build_erp_maps(int out_w, int out_h, const cv::Mat& R_rect_left,
                                                     const cv::Mat& R_rect_right) const {
    const auto s = state();
    const Geometry& g = s->geometry;
    if (R_rect_left.empty() || R_rect_right.empty() || g.D_left.empty() || g.D_right.empty())
        throw AssertionError("");
    if (out_w <= 0 || out_h <= 0) throw ValueError("ERP size must be positive");
    const auto rays = erp_rays(out_w, out_h, horizontal_fov_rad(), vertical_fov_rad());
    RemapTables t;
    std::tie(t.m1l, t.m2l) = erp_eye_tables(rays, R_rect_left, g.left.K(), g.D_left, out_w, out_h);
    std::tie(t.m1r, t.m2r) = erp_eye_tables(rays, R_rect_right, g.right.K(), g.D_right, out_w, out_h);
    return t;
}

// Samples the source eyes directly at canvas size instead of resizing the rectified picture. Maps,
// focal length and angles go out in one set_canvas call because they only make sense together.
void OpenCVFisheyeCalibration::compute_canvas_remap(int canvas_w, int canvas_h) {
    const auto s = state();
    if (s->rect.R_rect_left.empty() || s->rect.R_rect_right.empty())
        throw RuntimeError("compute_canvas_remap before _compute_rectification");
    check_canvas_size(canvas_w, canvas_h);
    const auto [eye_w, eye_h] = s->geometry.loaded_size();
    const double hfov = horizontal_fov_rad(), vfov = vertical_fov_rad();
    CanvasState next;
    next.maps = build_erp_maps(canvas_w, canvas_h, s->rect.R_rect_left, s->rect.R_rect_right);
    next.layout = CanvasLayout{1.0, canvas_w, canvas_h, 0, 0, eye_w, eye_h};
    next.focal_canvas_px = canvas_w / hfov;
    next.hfov_rad = hfov;
    next.vfov_rad = vfov;
    next.buf_l = cv::Mat(canvas_h, canvas_w, CV_8UC3);
    next.buf_r = cv::Mat(canvas_h, canvas_w, CV_8UC3);
    set_canvas(std::move(next));
    std::lock_guard lock(pc_mutex_);
    // The cached rays depend on the fields of view as well as on the size, but the cache key holds
    // just the size. Clearing it here keeps a canvas of equal size from reusing rays of old
    // angles.
    pc_.size.reset();
    pc_.uu = cv::Mat();
    pc_.vv = cv::Mat();
}

// Applies the sine rule to the triangle of the two eyes and the point, seen in the horizontal
// plane; dividing by cos(phi) turns the planar distance into distance along the ray. The result is
// therefore range, not z depth, and pixels with no usable disparity stay 0.
cv::Mat fisheye_range_from_disparity(const cv::Mat& disparity, double hfov, double vfov, double baseline_m) {
    const int H = disparity.rows, W = disparity.cols;
    if (W == 0) throw ValueError("disparity map has no columns");
    cv::Mat d64;
    disparity.convertTo(d64, CV_64F);
    const double delta = hfov / W;
    const float delta_f = static_cast<float>(delta);
    const float b = static_cast<float>(baseline_m);
    std::vector<float> theta, phi;
    canvas_angles(W, H, hfov, vfov, theta, phi);
    cv::Mat range = cv::Mat::zeros(H, W, CV_32FC1);
    for (int v = 0; v < H; ++v) {
        const float cos_phi = std::cos(phi[v]);
        const double* src = d64.ptr<double>(v);
        float* dst = range.ptr<float>(v);
        for (int u = 0; u < W; ++u) {
            if (!(src[u] > DISPARITY_VALID_PX)) continue;
            const float dtheta = static_cast<float>(src[u]) * delta_f;
            const float sin_d = std::sin(dtheta);
            // A sine near or below zero means nearly parallel rays or an angle of pi and beyond,
            // where the triangle has no solution.
            if (!(sin_d > 1e-9f)) continue;
            // theta - dtheta is the azimuth seen from the right eye. With b = 0.1, W = 1000, hfov
            // = pi, the centre pixel and a disparity of 10 px, dtheta is 0.0314 and r is about
            // 3.18.
            const float r = b * std::cos(theta[u] - dtheta) / (cos_phi * sin_d);
            // Drops negative results, which come from a right-eye azimuth beyond a quarter turn,
            // and infinities from a vanishing cos(phi).
            if (std::isfinite(r) && r > 0.0f) dst[u] = r;
        }
    }
    return range;
}

cv::Mat OpenCVFisheyeCalibration::disparity_to_depth(const cv::Mat& disparity_canvas_px) {
    const auto s = state();
    if (!s->canvas.layout) throw RuntimeError("compute_canvas_remap not called yet");
    // The fields of view of the canvas in force, which a control write changes only together with it.
    return fisheye_range_from_disparity(two_d(disparity_canvas_px, "disparity"), s->canvas.hfov_rad,
                                        s->canvas.vfov_rad, s->rect.baseline_m);
}

OpenCVFisheyeCalibration::PointCloudGrid OpenCVFisheyeCalibration::point_cloud_grid() const {
    // The copy is taken under the lock, but its matrices share pixels with the cache, so callers
    // must treat them as read-only.
    std::lock_guard lock(pc_mutex_);
    return pc_;
}

// Multiplies each range by the unit ray of its pixel, giving x right, y down and z forward in the
// rectified frame. A range of 0, the mark of a missing value, becomes the point (0, 0, 0).
cv::Mat OpenCVFisheyeCalibration::depth_to_point_cloud(const cv::Mat& range_in) {
    const cv::Mat range = two_d(range_in, "range");
    const int H = range.rows, W = range.cols;
    cv::Mat grid_u, grid_v, grid_z;
    {
        std::lock_guard lock(pc_mutex_);
        if (!pc_.size || *pc_.size != std::make_pair(H, W) || pc_.uu.empty() || pc_.vv.empty()) {
            std::vector<float> theta, phi;
            canvas_angles(W, H, horizontal_fov_rad(), vertical_fov_rad(), theta, phi);
            cv::Mat uu(H, W, CV_32FC1), vv(H, W, CV_32FC1), zz(H, W, CV_32FC1);
            for (int v = 0; v < H; ++v) {
                const float cp = std::cos(phi[v]), sp = std::sin(phi[v]);
                float* pu = uu.ptr<float>(v);
                float* pv = vv.ptr<float>(v);
                float* pz = zz.ptr<float>(v);
                for (int u = 0; u < W; ++u) {
                    pu[u] = std::sin(theta[u]) * cp;
                    pv[u] = -sp;
                    pz[u] = std::cos(theta[u]) * cp;
                }
            }
            pc_.uu = uu;
            pc_.vv = vv;
            pc_.zz = zz;
            pc_.size = std::make_pair(H, W);
        }
        // The grids are never changed in place: a rebuild replaces them, so these stay valid.
        grid_u = pc_.uu;
        grid_v = pc_.vv;
        grid_z = pc_.zz;
    }
    cv::Mat z;
    if (range.type() == CV_32FC1) z = range;
    else range.convertTo(z, CV_32F);
    cv::Mat cloud(H, W, CV_32FC3);
    for (int v = 0; v < H; ++v) {
        const float* zr = z.ptr<float>(v);
        const float* pu = grid_u.ptr<float>(v);
        const float* pv = grid_v.ptr<float>(v);
        const float* pz = grid_z.ptr<float>(v);
        cv::Vec3f* out = cloud.ptr<cv::Vec3f>(v);
        for (int u = 0; u < W; ++u) out[u] = cv::Vec3f(pu[u] * zr[u], pv[u] * zr[u], pz[u] * zr[u]);
    }
    return cloud;
}

std::shared_ptr<Calibration> OpenCVFisheyeCalibration::from_json(const Json& dict) {
    detail::require_object(dict, "the calibration");
    const auto hfov = detail::optional_number(dict, "horizontal_fov_rad");
    const auto vfov = detail::optional_number(dict, "vertical_fov_rad");
    auto cal = std::make_shared<OpenCVFisheyeCalibration>(hfov, vfov, detail::optional_fit_mode(dict));
    cal->load(dict);
    return cal;
}

}  // namespace zavo::calibration
