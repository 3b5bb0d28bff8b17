#include "zavo/inference/classic_stereo.hpp"

#include <opencv2/imgproc.hpp>

#include "zavo/common/errors.hpp"

namespace zavo::inference {

namespace {

std::string describe_mat(const cv::Mat& m) {
    static const char* depths[] = {"uint8", "int8", "uint16", "int16", "int32", "float32", "float64", "float16"};
    std::string shape = std::to_string(m.rows) + "x" + std::to_string(m.cols);
    if (m.channels() > 1) shape += "x" + std::to_string(m.channels());
    return std::string(depths[m.depth()]) + " " + shape;
}

// OpenCV's failure, worded for the user.
RuntimeError matcher_failure(const cv::Exception& e) {
    return RuntimeError("stereo matching failed: " + e.err + " in " + e.func +
                        " — check the matcher controls (num_disparities a multiple of 16, odd block sizes)");
}

}  // namespace

ClassicStereoInferenceBase::ClassicStereoInferenceBase(CanvasSize canvas_size)
    : canvas_h_(canvas_size.height), canvas_w_(canvas_size.width) {
    check_canvas_size(canvas_size, canvas_size_repr(canvas_size));
}

cv::Ptr<cv::StereoMatcher> ClassicStereoInferenceBase::matcher() const {
    std::lock_guard lock(matcher_mutex_);
    return matcher_;
}

void ClassicStereoInferenceBase::set_matcher(cv::Ptr<cv::StereoMatcher> matcher) {
    std::lock_guard lock(matcher_mutex_);
    matcher_.swap(matcher);
}

void ClassicStereoInferenceBase::seed_controls_and_build_matcher() {
    seed_control_defaults();
    rebuild_matcher();
}

const cv::Mat& ClassicStereoInferenceBase::to_gray(const cv::Mat& canvas, cv::Mat& buffer, const char* which) const {
    if (canvas.empty())
        throw ValueError(std::string("stereo matching needs a ") + which +
                         " canvas; got None — the source must deliver both eyes for this backend");
    if (canvas.depth() != CV_8U || canvas.dims != 2)
        throw TypeError(std::string("the ") + which + " canvas must be an 8-bit image (H x W x 3 BGR or H x W gray); got " +
                        describe_mat(canvas));
    switch (canvas.channels()) {
        case 1: return canvas;
        case 3: cv::cvtColor(canvas, buffer, cv::COLOR_BGR2GRAY); return buffer;
        case 4: cv::cvtColor(canvas, buffer, cv::COLOR_BGRA2GRAY); return buffer;
        default:
            throw TypeError(std::string("the ") + which + " canvas must have 1, 3 or 4 channels; got " +
                            describe_mat(canvas));
    }
}

cv::Mat ClassicStereoInferenceBase::match(const cv::Mat& canvas_l, const cv::Mat& canvas_r) {
    const cv::Ptr<cv::StereoMatcher> current = matcher();
    if (!current) throw RuntimeError("the stereo matcher was never built — the backend's constructor did not finish");
    std::lock_guard lock(match_mutex_);
    const cv::Mat& gray_l = to_gray(canvas_l, gray_l_, "left");
    const cv::Mat& gray_r = to_gray(canvas_r, gray_r_, "right");
    if (gray_l.size() != gray_r.size())
        throw ValueError("left and right canvases differ in size: " + describe_mat(canvas_l) + " and " +
                         describe_mat(canvas_r));
    check_pair_fits(*current, gray_l.size());
    cv::Mat disparity;
    int min_disparity = 0;
    try {
        current->compute(gray_l, gray_r, disparity);
        min_disparity = current->getMinDisparity();
    } catch (const cv::Exception& e) {
        throw matcher_failure(e);
    }
    // OpenCV marks a pixel without a match with (minDisparity - 1) * 16, which is a positive
    // disparity once minDisparity exceeds 1; move those below zero.
    if (min_disparity > 0) {
        cv::compare(disparity, min_disparity * 16, no_match_, cv::CMP_LT);
        disparity.setTo(kNoMatchFixedPoint, no_match_);
    }
    return disparity;
}

std::shared_ptr<engines::EventFuture> ClassicStereoInferenceBase::submit(const cv::Mat& canvas_l,
                                                                          const cv::Mat& canvas_r) {
    try {
        return engines::EventFuture::completed(match(canvas_l, canvas_r));
    } catch (...) {
        return engines::EventFuture::failed(std::current_exception());
    }
}

cv::Mat ClassicStereoInferenceBase::postprocess(const std::any& raw_output, const calibration::CanvasLayout& layout) {
    const auto* raw = std::any_cast<cv::Mat>(&raw_output);
    if (!raw) throw TypeError("raw_output must be the disparity map that submit() produced");
    return fixed_point_to_disparity(*raw, layout);
}

ControlValue ClassicStereoInferenceBase::control_set(const std::string& name, const ControlValue& value) {
    resolve_control(name);  // KeyError before anything changes
    const ControlValue previous = control_get(name);
    ControlValue applied = ControlOwner::control_set(name, value);
    try {
        rebuild_matcher();
    } catch (const cv::Exception& e) {
        store_control_raw(name, previous);
        throw ValueError("cannot apply " + name + ": " + e.err + " — the previous value stays in effect");
    } catch (...) {
        store_control_raw(name, previous);
        throw;
    }
    return applied;
}

cv::Mat fixed_point_to_disparity(const cv::Mat& raw, const calibration::CanvasLayout& layout) {
    if (raw.dims != 2 || raw.channels() != 1)
        throw ValueError("raw_output must be a 2-D fixed-point disparity map; got " + describe_mat(raw));
    cv::Mat out;
    raw(valid_region(layout, raw.size())).convertTo(out, CV_32F, 1.0 / 16.0);
    return out;
}

}  // namespace zavo::inference
