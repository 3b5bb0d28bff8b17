/*
 * Runs an OpenCV stereo matcher on a worker thread and returns its disparities in pixels. submit
 * checks a canvas pair, copies both sides to pooled gray buffers and queues a job, whose
 * fixed-point result postprocess crops to the valid region and divides by 16. Each job holds the
 * matcher that was current when it was submitted, so control_set can replace it between matches. A
 * control change is checked against the canvas width before a new matcher is built, and the old
 * value is restored if building fails.
 */
#include "zavo/inference/classic_stereo.hpp"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <mutex>
#include <utility>
#include <vector>

#include "zavo/common/errors.hpp"
#include "zavo/common/mat_text.hpp"
#include "zavo/common/repr.hpp"
#include "zavo/inference/reusable_mats.hpp"

namespace zavo::inference {

namespace {

// OpenCV's failure, worded for the user.
RuntimeError matcher_failure(const cv::Exception& e) {
    return RuntimeError("stereo matching failed: " + e.err + " in " + e.func +
                        " — check the matcher controls (num_disparities a multiple of 16, odd block sizes)");
}

// The disparity of a gray pair, with pixels that found no match below zero. Throws on failure.
cv::Mat compute_disparity(cv::StereoMatcher& matcher, const cv::Mat& gray_l, const cv::Mat& gray_r) {
    // Fixed-point disparities (CV_16S) in a buffer of the matcher thread, reused once postprocess is done with it.
    cv::Mat disparity = ReusableMats::of_this_thread().acquire({gray_l.rows, gray_l.cols}, CV_16S);
    int min_disparity = 0;
    try {
        matcher.compute(gray_l, gray_r, disparity);
        // Read from the matcher that produced the map, since the marker for unmatched pixels
        // depends on its minimum.
        min_disparity = matcher.getMinDisparity();
    } catch (const cv::Exception& e) {
        throw matcher_failure(e);
    }
    // OpenCV marks a pixel without a match with (minDisparity - 1) * 16, which is a positive
    // disparity once minDisparity exceeds 1; move those below zero.
    if (min_disparity > 0) {
        thread_local cv::Mat no_match;
        cv::compare(disparity, min_disparity * 16, no_match, cv::CMP_LT);
        disparity.setTo(kNoMatchFixedPoint, no_match);
    }
    return disparity;
}

// Whether a search from min_disparity over num_disparities leaves no column of a `width`-wide
// image to match.
bool no_column_to_match(int min_disparity, int num_disparities, int width) {
    // Columns too close to an edge have no full search range. With minimum 0 and 64 disparities, a
    // width of 64 leaves columns 64 up to 64, so none, and a width of 65 leaves one. A negative
    // minimum cuts from the right edge instead.
    const int first_column = std::max(min_disparity + num_disparities, 0);
    const int end_column = width + std::min(min_disparity, 0);
    return first_column >= end_column;
}

// An enum value as the user types it: 2, not 2.0.
std::string enum_value_text(const ControlValue& value) {
    // The bound keeps the cast within long long and excludes infinity; NaN fails the floor test.
    // Other values fall through to their usual text.
    if (const auto* d = std::get_if<double>(&value); d && std::floor(*d) == *d && std::abs(*d) < 1e15)
        return std::to_string(static_cast<long long>(*d));
    return control_value_repr(value);
}

// "0 = SGBM, 1 = HH, ..."
std::string enum_listing(const ControlSpec& spec) {
    std::string out;
    for (const auto& [value, label] : spec.enum_values) {
        if (!out.empty()) out += ", ";
        out += enum_value_text(value) + " = " + label;
    }
    return out;
}

}  // namespace

ControlSpec matcher_enum_control(std::string name, std::int64_t default_value, std::string label,
                                 std::vector<std::pair<std::int64_t, std::string>> values) {
    ControlSpec spec = int_enum_control(std::move(name), default_value, std::move(label), std::move(values));
    // The listed values are turned from int64 into double in place, which is why enum_value_text
    // has to print 2.0 as 2. The labels stay as they were.
    for (auto& [value, value_name] : spec.enum_values) value = static_cast<double>(std::get<std::int64_t>(value));
    return spec;
}

// Gray input buffers handed back by finished matches, so that steady matching allocates none.
struct ClassicStereoInferenceBase::GrayPool {
    static constexpr std::size_t kKept = 8;
    std::mutex mutex;
    std::vector<cv::Mat> free;

    cv::Mat take() {
        std::lock_guard lock(mutex);
        // An empty Mat is a normal answer: the copy or conversion that follows allocates it. Those
        // calls also reallocate a buffer of the wrong size or type, so buffers of different sizes
        // may share the pool.
        if (free.empty()) return {};
        cv::Mat out = std::move(free.back());
        free.pop_back();
        return out;
    }
    void give(cv::Mat buffer) {
        std::lock_guard lock(mutex);
        // Beyond kKept buffers the one handed in is freed, which limits the memory held after a
        // burst of submissions.
        if (free.size() < kKept) free.push_back(std::move(buffer));
    }

    // An 8-bit gray copy of a canvas in a pooled buffer; the canvas itself is not kept.
    cv::Mat gray_copy(const cv::Mat& canvas, const char* which) {
        if (canvas.empty())
            throw ValueError(std::string("stereo matching needs a ") + which +
                             " canvas; got None — the source must deliver both eyes for this backend");
        if (canvas.depth() != CV_8U || canvas.dims != 2)
            throw TypeError(std::string("the ") + which +
                            " canvas must be an 8-bit image (H x W x 3 BGR or H x W gray); got " + mat_text(canvas));
        // Taken only after the checks above, so a refused canvas costs no buffer. The channel
        // check comes later and has to give it back.
        cv::Mat buffer = take();
        switch (canvas.channels()) {
            case 1: canvas.copyTo(buffer); break;
            case 3: cv::cvtColor(canvas, buffer, cv::COLOR_BGR2GRAY); break;
            default:
                give(std::move(buffer));
                throw TypeError(std::string("the ") + which + " canvas must have 3 channels (BGR) or 1 (gray); got " +
                                mat_text(canvas));
        }
        return buffer;
    }
};

ClassicStereoInferenceBase::ClassicStereoInferenceBase(CanvasSize canvas_size, std::string thread_name)
    : canvas_h_(canvas_size.height),
      canvas_w_(canvas_size.width),
      gray_pool_(std::make_shared<GrayPool>()),
      thread_(MatcherThread::create(std::move(thread_name))) {
    check_canvas_size(canvas_size, canvas_size_repr(canvas_size));
}

ClassicStereoInferenceBase::~ClassicStereoInferenceBase() {
    try {
        thread_->shutdown(true);
    } catch (...) {  // a destructor raises nothing, an interrupt included: the failure is logged
        threads_logger().exception(log::ERROR, std::current_exception(), "matcher thread %s failed to shut down",
                                   thread_->name());
    }
}

// Returns a counted reference, not the member itself, so a match in progress keeps its matcher
// when set_matcher swaps in another.
cv::Ptr<cv::StereoMatcher> ClassicStereoInferenceBase::matcher() const {
    std::lock_guard lock(matcher_mutex_);
    return matcher_;
}

void ClassicStereoInferenceBase::set_matcher(cv::Ptr<cv::StereoMatcher> matcher) {
    std::lock_guard lock(matcher_mutex_);
    // After the swap the parameter holds the old matcher, which is released once the lock is gone.
    matcher_.swap(matcher);
}

void ClassicStereoInferenceBase::seed_controls_and_build_matcher() {
    // Defaults are stored before the build so that the first matcher is made from them. While
    // matcher() is null, submit answers with a failed future.
    seed_control_defaults();
    rebuild_matcher();
}

// Refusals during the checks and the gray copies come back as a failed future, so callers handle
// them in the same place as a matching failure.
std::shared_ptr<engines::EventFuture> ClassicStereoInferenceBase::submit(const cv::Mat& canvas_l,
                                                                          const cv::Mat& canvas_r) {
    cv::Ptr<cv::StereoMatcher> current;
    cv::Mat gray_l, gray_r;
    try {
        current = matcher();
        if (!current)
            throw RuntimeError("the stereo matcher was never built — the backend's constructor did not finish");
        // Sizes first, before anything is copied.
        if (!canvas_l.empty() && !canvas_r.empty() && canvas_l.size != canvas_r.size)
            throw ValueError("left and right canvases differ in size: " + mat_text(canvas_l) + " and " +
                             mat_text(canvas_r));
        for (const auto& [canvas, which] : {std::pair{&canvas_l, "left"}, std::pair{&canvas_r, "right"}}) {
            // Sizes are compared only for real 2-D canvases. Empty or oddly shaped ones go on to
            // gray_copy, whose message fits them better.
            if (canvas->empty() || canvas->dims != 2 || (canvas->rows == canvas_h_ && canvas->cols == canvas_w_))
                continue;  // gray_copy refuses what is not an image
            throw ValueError(label() + " takes canvases of its input_size, " + std::to_string(canvas_h_) + "x" +
                             std::to_string(canvas_w_) + " (height x width); the " + which + " canvas is " +
                             mat_text(*canvas) + " — remap onto the backend's canvas or build the backend for " +
                             "this size");
        }
        gray_l = gray_pool_->gray_copy(canvas_l, "left");
        gray_r = gray_pool_->gray_copy(canvas_r, "right");
        // Asked of the current matcher rather than of the control values, as this is the one that
        // the job will use.
        if (const std::string why = pair_refusal(*current, gray_l.size()); !why.empty()) throw ValueError(why);
    } catch (...) {
        auto error = std::current_exception();
        // The left copy may exist when the right one is refused, so each buffer goes back on its
        // own if it was filled.
        if (!gray_l.empty()) gray_pool_->give(std::move(gray_l));
        if (!gray_r.empty()) gray_pool_->give(std::move(gray_r));
        return engines::EventFuture::failed(error);
    }
    // The job holds no reference to the backend: a match may outlive it.
    return thread_->submit([matcher = std::move(current), gray_l = std::move(gray_l), gray_r = std::move(gray_r),
                            pool = gray_pool_]() mutable -> std::any {
        // Returns both buffers when the job ends, whether by result or by exception. The result is
        // computed before this destructor runs, so the matcher is done with them by then. The
        // lambda is mutable because the buffers are moved out of its captures.
        struct GiveBack {
            GrayPool& pool;
            cv::Mat& l;
            cv::Mat& r;
            ~GiveBack() {
                pool.give(std::move(l));
                pool.give(std::move(r));
            }
        } give_back{*pool, gray_l, gray_r};
        return compute_disparity(*matcher, gray_l, gray_r);
    });
}

void ClassicStereoInferenceBase::warmup() {
    // A canvas the matcher cannot match would fail every frame: refused before the pipeline starts.
    if (auto current = matcher()) {
        if (const std::string why = pair_refusal(*current, {canvas_w_, canvas_h_}); !why.empty())
            throw ValueError(label() + ": " + why);
    }
    thread_->start();
}

void ClassicStereoInferenceBase::abort() { thread_->abort(); }

void ClassicStereoInferenceBase::shutdown(bool abandon) { thread_->shutdown(abandon); }

cv::Mat ClassicStereoInferenceBase::postprocess(const std::any& raw_output, const calibration::CanvasLayout& layout) {
    // The pointer form of any_cast gives null for another type, so the caller gets the TypeError
    // below instead of std::bad_any_cast.
    const auto* raw = std::any_cast<cv::Mat>(&raw_output);
    if (!raw) throw TypeError("raw_output must be the disparity map that submit() produced");
    return fixed_point_to_disparity(*raw, layout);
}

// An empty string means that the pair can be matched. Only the width counts, because the search
// runs along rows.
std::string ClassicStereoInferenceBase::pair_refusal(const cv::StereoMatcher& matcher, cv::Size size) const {
    const int min_disparity = matcher.getMinDisparity();
    const int num_disparities = matcher.getNumDisparities();
    if (!no_column_to_match(min_disparity, num_disparities, size.width)) return {};
    return "min_disparity " + std::to_string(min_disparity) + " and num_disparities " + std::to_string(num_disparities) +
           " leave no column to match on a canvas " + std::to_string(size.width) +
           " px wide; they take a canvas at least " +
           std::to_string(narrowest_matchable_width(min_disparity, num_disparities)) +
           " px wide — lower num_disparities or min_disparity, or use a wider canvas";
}

std::string ClassicStereoInferenceBase::matcher_refusal(const ControlSpec& spec, const ControlValue& value) const {
    std::string why = step_refusal(spec, value);
    const auto* v = std::get_if<std::int64_t>(&value);
    // Width matters only for these two controls and integer values; others get the answer of the
    // step check alone. In the returns that follow, why is empty and means accepted.
    if (!why.empty() || !v || (spec.name != "min_disparity" && spec.name != "num_disparities")) return why;
    const bool setting_min = spec.name == "min_disparity";
    const char* other = setting_min ? "num_disparities" : "min_disparity";
    // A backend without the other control has no pair to check.
    if (!find_control(other)) return why;
    const int other_value = static_cast<int>(control_int(other));
    // The new value is combined with the stored value of its partner, giving the pair that the
    // matcher would be built from.
    const int min_disparity = setting_min ? static_cast<int>(*v) : other_value;
    const int num_disparities = setting_min ? other_value : static_cast<int>(*v);
    const int width = input_size().width;
    if (!no_column_to_match(min_disparity, num_disparities, width)) return why;
    // What this control could take with the other one as it is.
    std::string accepted;
    if (setting_min) {
        // At width 640 with 128 disparities the limit is 511: 511 + 128 = 639 leaves one column,
        // and 512 leaves none. Once num_disparities reaches the width, no minimum helps, so the
        // advice changes.
        accepted = num_disparities < width ? "it takes at most " + std::to_string(width - num_disparities - 1) + " here"
                                           : "lower num_disparities first";
    } else {
        // A negative minimum shifts both edges equally and drops out, so the limit is then width -
        // 1. At width 640 and minimum 0 it is 639, rounded down to 624 as a multiple of 16. Below
        // 16 no disparity count fits, and a minimum of -width or less leaves no column at all.
        const int limit = (min_disparity >= 0 ? width - min_disparity : width) - 1;
        accepted = limit >= 16 && min_disparity > -width ? "it takes at most " + std::to_string(limit / 16 * 16) + " here"
                                                         : "lower min_disparity first";
    }
    return "control " + py_repr(spec.name) + " = " + std::to_string(*v) + " with " + other + " " +
           std::to_string(other_value) + " leaves no column to match on a canvas " + std::to_string(width) +
           " px wide; " + accepted;
}

// Checks that an integer lies on the control's grid, counted from its minimum; an empty string
// accepts it. Controls without a minimum or a step have no grid and pass.
std::string ClassicStereoInferenceBase::step_refusal(const ControlSpec& spec, const ControlValue& value) {
    const auto* v = std::get_if<std::int64_t>(&value);
    if (!v || spec.kind != "number" || !spec.min || !spec.step) return {};
    const auto origin = static_cast<std::int64_t>(std::llround(*spec.min));
    const auto step = static_cast<std::int64_t>(std::llround(*spec.step));
    // A step of 1 or less accepts every integer and must be caught before the modulo. Values below
    // the minimum are not judged here: control_set clamps before it asks.
    if (step <= 1 || *v < origin || (*v - origin) % step == 0) return {};
    // With minimum 16 and step 16, 40 is 8 past a grid point, so the neighbours are 32 and 48.
    const std::int64_t below = *v - (*v - origin) % step;
    std::string accepted = std::to_string(origin) + ", " + std::to_string(origin + step) + ", " +
                           std::to_string(origin + 2 * step) + ", …";
    if (spec.max) accepted = std::to_string(origin) + " to " + py_format_g(*spec.max) + " in steps of " +
                             std::to_string(step) + " (" + accepted + ")";
    std::string nearest = std::to_string(below);
    // The upper neighbour is offered only if it does not pass the maximum: with a maximum of 47,
    // just 32 is named.
    if (!spec.max || below + step <= *spec.max) nearest += " or " + std::to_string(below + step);
    return "control " + py_repr(spec.name) + " takes " + accepted + "; got " + std::to_string(*v) +
           " (nearest accepted: " + nearest + ")";
}

ControlValue ClassicStereoInferenceBase::control_set(const std::string& name, const ControlValue& value) {
    const ControlSpec& spec = resolve_control(name);  // KeyError before anything changes
    // Read before anything is stored, for the messages and for the rollback below.
    const ControlValue previous = control_get(name);
    const std::string kept = " — the previous value " + control_value_repr(previous) + " stays in effect";
    ControlValue checked;
    try {
        // A trial conversion that stores nothing, so the checks see the value that would really
        // take effect.
        checked = coerce_and_clamp(name, value);
    } catch (const ValueError& e) {
        // Only enum controls get the list of choices; errors from other kinds pass through
        // unchanged.
        if (spec.kind != "enum" || spec.enum_values.empty()) throw;
        throw ValueError("control " + py_repr(name) + " takes one of " + enum_listing(spec) + "; got " +
                         control_value_repr(value) + kept);
    }
    if (std::string why = matcher_refusal(spec, checked); !why.empty()) {
        // Mentioned when clamping or conversion changed the input, since the refusal then names a
        // number that the user never typed.
        if (control_value_repr(value) != control_value_repr(checked))
            why += " (" + control_value_repr(value) + " was taken as " + control_value_repr(checked) + ")";
        throw ValueError(why + kept);
    }
    ControlValue applied = ControlOwner::control_set(name, value);
    try {
        // The value is stored first because the new matcher is built from the stored controls.
        rebuild_matcher();
    } catch (const cv::Exception& e) {
        // Put back so that the stored value does not describe a matcher that could not be built.
        store_control_raw(name, previous);
        throw ValueError("cannot apply " + name + ": " + e.err + " — the previous value stays in effect");
    } catch (...) {
        store_control_raw(name, previous);
        throw;
    }
    return applied;
}

int narrowest_matchable_width(int min_disparity, int num_disparities) {
    // The smallest width that no_column_to_match accepts. For minimum -16 and 64 disparities it is
    // 48 + 16 + 1 = 65; for minimum 5 it is 69 + 0 + 1 = 70.
    return std::max(min_disparity + num_disparities, 0) - std::min(min_disparity, 0) + 1;
}

cv::Mat fixed_point_to_disparity(const cv::Mat& raw, const calibration::CanvasLayout& layout) {
    if (raw.dims != 2 || raw.channels() != 1)
        throw ValueError("raw_output must be a 2-D fixed-point disparity map; got " + mat_text(raw));
    cv::Mat out;
    // Cropping only makes a view; convertTo then writes to new memory, so the result does not
    // depend on the reused raw buffer. A raw 72 becomes 4.5 px, and negative values stay negative,
    // which keeps unmatched pixels recognisable.
    raw(valid_region(layout, raw.size())).convertTo(out, CV_32F, 1.0 / 16.0);
    return out;
}

}  // namespace zavo::inference
