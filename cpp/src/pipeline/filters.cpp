/*
 * Cleans disparity maps by passing them through a chain of filters, each switched on and tuned by
 * its own controls. apply_filter_chain() hands the output of one filter to the next and checks its
 * type and shape on the way. The speckle filter removes small blobs within one frame; the temporal
 * filter blends each pixel with its own past and so carries state from call to call. Both return a
 * new map and leave their input untouched, and each locks a mutex around its working buffers. Call
 * reset() when consecutive frames no longer belong together.
 */
#include "zavo/pipeline/filters.hpp"

#include <opencv2/calib3d.hpp>

#include <algorithm>
#include <cmath>

#include "zavo/calibration/calibration.hpp"
#include "zavo/common/errors.hpp"
#include "zavo/common/immortal.hpp"
#include "zavo/common/mat_text.hpp"

namespace zavo::pipeline {

namespace {

constexpr float kValid = static_cast<float>(calibration::DISPARITY_VALID_PX);
constexpr double kFixedScale = 16.0;  // fixed-point steps per disparity pixel

bool valid(float d) { return d > kValid; }  // false for NaN

std::vector<ControlSpec> with_base(std::vector<ControlSpec> own) {
    std::vector<ControlSpec> specs = Filter::base_specs();
    for (auto& spec : own) specs.push_back(std::move(spec));
    return specs;
}

}  // namespace

// ---- Filter

const std::vector<ControlSpec>& Filter::base_specs() {
    static const auto& specs = immortal(std::vector<ControlSpec>{bool_control("enabled", false, "Enabled")});
    return specs;
}

const std::vector<ControlSpec>& Filter::control_specs() const { return base_specs(); }

cv::Mat Filter::apply(const cv::Mat&) { throw NotImplementedError("Filter subclasses implement apply(disparity)"); }

void check_disparity(const cv::Mat& disparity) {
    if (disparity.dims != 2 || disparity.type() != CV_32FC1)
        throw TypeError("a filter takes a 2-D float32 disparity map");
}

void require_float_map(const cv::Mat& map, int rows, int cols, const std::string& who, const std::string& what) {
    if (map.dims == 2 && map.type() == CV_32FC1 && map.rows == rows && map.cols == cols) return;
    throw ValueError(who + " must return a 2-D float32 array of " + what + " (" + std::to_string(rows) + ", " +
                     std::to_string(cols) + "); got " + (map.empty() ? std::string("nothing") : mat_text(map)));
}

cv::Mat apply_filter_chain(const FilterChain& chain, cv::Mat disparity) {
    for (const auto& filter : chain) {
        if (!filter || !filter->enabled()) continue;
        cv::Mat out = filter->apply(disparity);
        require_float_map(out, disparity.rows, disparity.cols, "filter '" + filter->slug() + "' apply()",
                          "the shape it was given");
        // The check above used the map given to this filter, so no filter can change the size for
        // those after it.
        disparity = std::move(out);
    }
    return disparity;
}

FilterChain default_filter_chain() {
    FilterChain chain{std::make_shared<SpeckleFilter>(), std::make_shared<TemporalFilter>()};
    // Gives the controls their default values; enabled defaults to false, so a fresh chain returns
    // maps unchanged until a filter is switched on.
    for (auto& f : chain) f->seed_control_defaults();
    return chain;
}

// ---- SpeckleFilter

SpeckleFilter::SpeckleFilter() = default;

const std::vector<ControlSpec>& SpeckleFilter::specs() {
    static const auto& specs = immortal(with_base({
        int_control("max_speckle_size", 200, "Max speckle size", 0, 10000, 10, "px"),
        float_control("max_diff", 1.0, "Max disparity step in a blob", 0.0, 16.0, 0.1, "px"),
    }));
    return specs;
}

const std::vector<ControlSpec>& SpeckleFilter::control_specs() const { return specs(); }

cv::Mat SpeckleFilter::apply(const cv::Mat& disparity) {
    check_disparity(disparity);
    const auto max_size = control_int("max_speckle_size");
    const double max_diff = control_double("max_diff");
    cv::Mat out = disparity.clone();
    // A size of 0 turns the filter off, yet the caller still gets its own copy.
    if (max_size <= 0 || disparity.empty()) return out;

    std::lock_guard lock(mutex_);
    // filterSpeckles works on 16-bit fixed point and skips pixels equal to the new value (0),
    // so pixels without a match take no part in any blob.
    fixed_.create(disparity.size(), CV_16SC1);
    for (int y = 0; y < disparity.rows; ++y) {
        const float* src = disparity.ptr<float>(y);
        std::int16_t* dst = fixed_.ptr<std::int16_t>(y);
        for (int x = 0; x < disparity.cols; ++x) {
            const float d = src[x];
            // With 16 steps per pixel a disparity of 10.5 becomes 168. A valid value that rounds
            // to 0 is raised to 1, or it would count as no match; values above about 2047.9 px
            // saturate at 32767.
            dst[x] = valid(d) ? std::max<std::int16_t>(1, cv::saturate_cast<std::int16_t>(d * kFixedScale)) : 0;
        }
    }
    cv::filterSpeckles(fixed_, 0, static_cast<int>(max_size), max_diff * kFixedScale, buf_);
    // Only removed blobs are zeroed in the float copy: kept pixels retain their full precision,
    // and invalid ones their original value, such as NaN.
    for (int y = 0; y < out.rows; ++y) {
        const std::int16_t* mask = fixed_.ptr<std::int16_t>(y);
        float* dst = out.ptr<float>(y);
        for (int x = 0; x < out.cols; ++x)
            if (mask[x] == 0 && valid(dst[x])) dst[x] = 0.0f;
    }
    return out;
}

// ---- TemporalFilter

TemporalFilter::TemporalFilter() = default;

const std::vector<ControlSpec>& TemporalFilter::specs() {
    static const auto& specs = immortal(with_base({
        float_control("alpha", 0.4, "Weight of the new frame", 0.01, 1.0, 0.01),
        float_control("delta", 2.0, "Change that restarts a pixel", 0.0, 64.0, 0.1, "px"),
    }));
    return specs;
}

const std::vector<ControlSpec>& TemporalFilter::control_specs() const { return specs(); }

cv::Mat TemporalFilter::apply(const cv::Mat& disparity) {
    check_disparity(disparity);
    const auto alpha = static_cast<float>(control_double("alpha"));
    const auto delta = static_cast<float>(control_double("delta"));
    cv::Mat out(disparity.size(), CV_32FC1);

    std::lock_guard lock(mutex_);
    // A missing history or one of another size starts again at 0, the same value that marks a
    // broken history below.
    if (history_.size() != disparity.size()) history_ = cv::Mat::zeros(disparity.size(), CV_32FC1);
    for (int y = 0; y < disparity.rows; ++y) {
        const float* src = disparity.ptr<float>(y);
        float* hist = history_.ptr<float>(y);
        float* dst = out.ptr<float>(y);
        for (int x = 0; x < disparity.cols; ++x) {
            const float d = src[x];
            if (!valid(d)) {  // passes through and breaks the pixel's history
                dst[x] = d;
                hist[x] = 0.0f;
                continue;
            }
            const float h = hist[x];
            // With alpha 0.4 and delta 2, a pixel at 10 that now reads 11 becomes 0.4 * 11 + 0.6 *
            // 10 = 10.4. A reading of 13 differs by 3 and is taken whole, so a real change of
            // depth leaves no trail.
            const float v = (h > kValid && std::fabs(d - h) <= delta) ? alpha * d + (1.0f - alpha) * h : d;
            dst[x] = v;
            hist[x] = v;
        }
    }
    return out;
}

// Drops the history; the next apply() finds the size different and allocates a zeroed one.
void TemporalFilter::reset() {
    std::lock_guard lock(mutex_);
    history_.release();
}

}  // namespace zavo::pipeline
