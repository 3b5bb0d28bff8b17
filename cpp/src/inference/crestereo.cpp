/*
 * Builds the catalog of model variants for two neural stereo backends and adapts images and
 * tensors for them. A rung, an iteration count paired with a canvas size, is the shared key:
 * rung_variants walks a rung table, asks the class's meta function for metadata and derives slug,
 * label and file name from the same numbers. At run time init_extra_state has to set the blob
 * parameters before preprocess reads them, and postprocess_tensor reduces the raw output to a
 * cropped disparity map. The combined backend feeds a half-size and a full-size image pair, the
 * single-pass one just one pair.
 */
#include "zavo/inference/crestereo.hpp"

#include <algorithm>

#include "zavo/common/errors.hpp"
#include "zavo/inference/lightstereo.hpp"
#include "zavo/common/immortal.hpp"

namespace zavo::inference {

namespace {

constexpr const char* kLicenseUrl = "https://github.com/megvii-research/CREStereo/blob/master/LICENSE";

// Height comes before width, so 5 iterations at 240 by 320 give "iter5-240x320".
std::string rung_slug(int n, int h, int w) {
    return "iter" + std::to_string(n) + "-" + std::to_string(h) + "x" + std::to_string(w);
}

std::string rung_label(int n, int h, int w) {
    return "iter " + std::to_string(n) + " / " + std::to_string(h) + "×" + std::to_string(w);
}

bool same_rung(const CreStereoRung& a, int n, int h, int w) {
    return a.first == n && a.second.height == h && a.second.width == w;
}

NeuralVariant rung_variant(int n, CanvasSize size, const std::string& file_prefix, SelectorMeta meta) {
    NeuralVariant v;
    v.slug = rung_slug(n, size.height, size.width);
    v.label = rung_label(n, size.height, size.width);
    // The file name puts an underscore where the slug has a hyphen: prefix
    // "crestereo_combined_iter" with 2 iterations at 240x320 gives
    // "crestereo_combined_iter2_240x320".
    const std::string model_slug =
        file_prefix + std::to_string(n) + "_" + std::to_string(size.height) + "x" + std::to_string(size.width);
    v.file = {model_slug, "model.onnx", model_slug + ".onnx"};
    v.extra = {{"iter", n}};
    v.input_size = size;
    v.meta = std::move(meta);
    return v;
}

// One variant per rung, in rung order, each with the selector metadata `meta` gives it.
std::vector<NeuralVariant> rung_variants(const std::vector<CreStereoRung>& rungs, const std::string& file_prefix,
                                         SelectorMeta (*meta)(int n, int h, int w)) {
    std::vector<NeuralVariant> out;
    for (const auto& [n, size] : rungs) out.push_back(rung_variant(n, size, file_prefix, meta(n, size.height, size.width)));
    return out;
}

// Holds the fields both CREStereo families share; each meta function starts from this and fills in
// tiers, size, summary, tags and wizard visibility.
SelectorMeta crestereo_meta_base() {
    SelectorMeta m;
    m.task = "stereo";
    m.params_m = 7.0;
    m.neural = true;
    m.license = "Apache-2.0";
    m.license_url = kLicenseUrl;
    return m;
}

}  // namespace

// Scale 1 and mean 0 keep the raw pixel range, so 8-bit input stays within 0 to 255 and is only
// converted to float, with the first and third channels swapped.
BlobParams crestereo_blob_params(cv::Size size) {
    BlobParams p;
    p.scalefactor = cv::Scalar(1.0, 1.0, 1.0, 0.0);
    p.size = size;
    p.mean = cv::Scalar(0.0, 0.0, 0.0, 0.0);
    p.swapRB = true;
    p.ddepth = CV_32F;
    return p;
}

cv::Mat crestereo_disparity(const NeuralInferenceBase& backend, const char* slug, const Tensor& output,
                            const calibration::CanvasLayout& layout) {
    // The rank is tested first, so a shorter shape raises an error before s[2] and s[3] are read.
    // The map size is checked before the plane is extracted and cropped.
    const auto& s = output.shape;
    if (s.size() != 4 || s[0] != 1 || s[1] != 2)
        throw RuntimeError(std::string(slug) + " expects raw output shape (1, 2, H, W); got " + shape_repr(s));
    backend.check_map_size(slug, output, s[2], s[3]);
    return crop_contiguous(plane_as_float(output, s[2], s[3]), layout);
}

// ---- combined -------------------------------------------------------------------------------

const std::vector<CreStereoRung>& CREStereoCombinedInference::rungs() {
    // Built on the first call, which C++ makes thread-safe for a local static; later calls return
    // the same table. Four counts times five sizes give 20 rungs, ordered by count and then size,
    // and variants() keeps that order.
    static const auto& kRungs = immortal([] {
        std::vector<CreStereoRung> out;
        const CanvasSize sizes[] = {{240, 320}, {320, 480}, {360, 640}, {480, 640}, {720, 1280}};
        for (int n : {2, 5, 10, 20})
            for (const auto& size : sizes) out.emplace_back(n, size);
        return out;
    }());
    return kRungs;
}

// Each entry also appears in rungs(). meta() only looks rungs up here, so an entry missing from
// rungs() would produce no variant.
const std::vector<CreStereoRung>& CREStereoCombinedInference::wizard_rungs() {
    static const auto& kWizard = immortal(std::vector<CreStereoRung>{
        {2, {240, 320}}, {5, {240, 320}}, {5, {360, 640}}, {10, {480, 640}}, {20, {720, 1280}}});
    return kWizard;
}

SelectorMeta CREStereoCombinedInference::meta(int n, int h, int w) {
    // Widened before multiplying, so the product is not computed in int. The count picks the
    // bracket and the pixels pick the tier within it: 5 iterations at 360x640 is 230400 pixels,
    // tier 3, while 480x640 is 307200, tier 2.
    const long long pixels = static_cast<long long>(h) * w;
    SelectorMeta m = crestereo_meta_base();
    if (n <= 2)
        m.speed_tier = pixels <= 153600 ? 4 : 3;
    else if (n <= 5)
        m.speed_tier = pixels <= 230400 ? 3 : 2;
    else if (n <= 10)
        m.speed_tier = pixels <= 307200 ? 2 : 1;
    else
        m.speed_tier = 1;
    m.accuracy_tier = n <= 5 ? 4 : 5;
    m.min_engine_class = "cpu";
    m.recommended_engine_class = "nvidia";
    m.size_mb = 28.0;
    if (n == 5 && h == 480 && w == 640) m.published_fps = {{"nvidia", 11}};
    if (n == 5 && h == 240 && w == 320) m.published_fps = {{"cpu", 8}};
    m.accuracy_metric = "Middlebury Bad-2.0 3.71 % / KITTI 2015 D1 ~1.7 % (paper)";
    m.summary = "CREStereo combined rung for fine-grained control.";
    // Some branches below replace the whole list, so the weight and year tags must be appended
    // after them. A rung no branch matches keeps "advanced" and the general summary.
    std::vector<std::string> tags{"advanced"};
    if (n == 2 && h == 240 && w == 320) {
        m.summary = "Smallest CREStereo rung — runs on plain CPU. Lower latency, less detail.";
        tags = {"live", "low-latency"};
    } else if (n == 5 && h == 240 && w == 320) {
        m.summary = "Balanced speed and accuracy.";
    } else if (n == 5 && h == 360 && w == 640) {
        m.summary = "Strong accuracy at usable speed — good real-time middle ground.";
        tags = {"balanced", "default-family"};
    } else if (n == 10 && h == 480 && w == 640) {
        m.summary = "Near-best CREStereo accuracy. For careful capture, not live preview.";
        tags = {"high-accuracy", "capture"};
    } else if (n == 20 && h == 720 && w == 1280) {
        m.summary = "Highest CREStereo accuracy. Slow even on a high-end GPU.";
        tags = {"high-accuracy", "capture", "max"};
    }
    // The first matching test wins. With 2 iterations, 320x480 (153600 pixels) is light, but
    // 360x640 (230400) falls through to balanced. With 10 iterations, 480x640 gets both balanced
    // and heavy, and 720x1280 only heavy.
    if (n <= 2 && pixels <= 153600)
        tags.push_back("weight:light");
    else if (n <= 5 && pixels <= 307200)
        tags.push_back("weight:balanced");
    else if (n <= 10 && pixels <= 307200) {
        tags.push_back("weight:balanced");
        tags.push_back("weight:heavy");
    } else
        tags.push_back("weight:heavy");
    tags.push_back("year:2022");
    m.tags = std::move(tags);
    // Visibility is looked up in the wizard table, so the two cannot drift apart. Taking begin and
    // end from separate calls is valid because both return the same static vector.
    m.wizard_visible = std::any_of(wizard_rungs().begin(), wizard_rungs().end(),
                                   [&](const CreStereoRung& r) { return same_rung(r, n, h, w); });
    return m;
}

std::vector<NeuralVariant> CREStereoCombinedInference::variants() {
    return rung_variants(rungs(), "crestereo_combined_iter", &meta);
}

// The half-size parameters depend on the canvas, which is known only in preprocess. Clearing them
// here forces a fresh computation after each initialization.
void CREStereoCombinedInference::init_extra_state() {
    params_full_ = crestereo_blob_params(cv::Size(0, 0));
    params_half_.reset();
    half_canvas_.reset();
}

std::vector<cv::Mat> CREStereoCombinedInference::preprocess(const cv::Mat& canvas_l, const cv::Mat& canvas_r) {
    // Running this first means an empty canvas is rejected before its dimensions are used for the
    // half size.
    std::vector<cv::Mat> full = stereo_blobs("crestereo-combined", canvas_l, canvas_r, params_full_);
    const CanvasSize size{canvas_l.rows, canvas_l.cols};
    // Recomputed only when the canvas size changes. cv::Size takes width first, unlike CanvasSize,
    // so a 480x640 canvas gives Size(320, 240); an odd side is rounded down.
    if (!half_canvas_ || !(*half_canvas_ == size)) {
        params_half_ = crestereo_blob_params(cv::Size(size.width / 2, size.height / 2));
        half_canvas_ = size;
    }
    std::vector<cv::Mat> half = stereo_blobs("crestereo-combined", canvas_l, canvas_r, *params_half_);
    // The blobs carry no names, so position identifies them: the half-size pair, then the
    // full-size pair, left before right in each.
    return {half[0], half[1], full[0], full[1]};
}

cv::Mat CREStereoCombinedInference::postprocess_tensor(const Tensor& output, const calibration::CanvasLayout& layout) {
    return crestereo_disparity(*this, "crestereo-combined", output, layout);
}

// ---- single pass ----------------------------------------------------------------------------

const std::vector<CreStereoRung>& CREStereoInitialInference::rungs() {
    // The sizes vary with the count, so this table is no plain product: counts 2 and 5 start at
    // 160x240, while 10 starts at 180x320 and adds 240x320.
    static const auto& kRungs = immortal(std::vector<CreStereoRung>{
        {2, {160, 240}},  {2, {180, 320}},  {2, {360, 640}},  {2, {480, 640}},  {2, {720, 1280}},
        {5, {160, 240}},  {5, {180, 320}},  {5, {360, 640}},  {5, {480, 640}},  {5, {720, 1280}},
        {10, {180, 320}}, {10, {240, 320}}, {10, {360, 640}}, {10, {480, 640}}, {10, {720, 1280}}});
    return kRungs;
}

SelectorMeta CREStereoInitialInference::meta(int n, int h, int w) {
    const long long pixels = static_cast<long long>(h) * w;
    SelectorMeta m = crestereo_meta_base();
    // Limits are inclusive: 5 iterations at 180x320 is 57600 pixels and gets tier 3, while 360x640
    // gets tier 2. Counts other than 2 and 5 get tier 1 at any size.
    if (n == 2 && pixels <= 38400)
        m.speed_tier = 4;
    else if (n == 2)
        m.speed_tier = 3;
    else if (n == 5 && pixels <= 57600)
        m.speed_tier = 3;
    else if (n == 5)
        m.speed_tier = 2;
    else
        m.speed_tier = 1;
    m.accuracy_tier = n <= 2 ? 3 : 4;
    // At 160x240 (38400 pixels), 2 iterations need only "cpu" but 5 need "igpu". Above 230400
    // pixels both the minimum and the recommended class become "nvidia", so the two limits should
    // move together.
    if (n <= 2 && pixels <= 38400)
        m.min_engine_class = "cpu";
    else if (pixels <= 230400)
        m.min_engine_class = "igpu";
    else
        m.min_engine_class = "nvidia";
    m.recommended_engine_class = pixels > 230400 ? "nvidia" : "igpu";
    m.size_mb = 26.0;
    m.accuracy_metric = "Middlebury Bad-2.0 3.71 % / KITTI 2015 D1 ~1.7 % (paper, combined)";
    // One comparison drives the summary, the first tag and the visibility, which keeps them
    // consistent.
    const bool wizard = same_rung(wizard_rung(), n, h, w);
    m.summary = wizard ? "Neural stereo with sharper edges than LightStereo."
                       : "CREStereo single-pass variant — finer control over the speed/accuracy curve.";
    // Balanced is the fallback between the two extremes: 5 iterations stay balanced even at
    // 720x1280, while 10 become heavy from 480x640 (307200 pixels) upward.
    std::string weight = "weight:balanced";
    if (n <= 2 && pixels <= 76800)
        weight = "weight:light";
    else if (n >= 10 && pixels >= 307200)
        weight = "weight:heavy";
    m.tags = {wizard ? "live" : "advanced", weight, "year:2022"};
    m.wizard_visible = wizard;
    return m;
}

std::vector<NeuralVariant> CREStereoInitialInference::variants() {
    return rung_variants(rungs(), "crestereo_init_iter", &meta);
}

void CREStereoInitialInference::init_extra_state() { blob_params_ = crestereo_blob_params(cv::Size(0, 0)); }

std::vector<cv::Mat> CREStereoInitialInference::preprocess(const cv::Mat& canvas_l, const cv::Mat& canvas_r) {
    return stereo_blobs("crestereo-initial", canvas_l, canvas_r, blob_params_);
}

cv::Mat CREStereoInitialInference::postprocess_tensor(const Tensor& output, const calibration::CanvasLayout& layout) {
    return crestereo_disparity(*this, "crestereo-initial", output, layout);
}

}  // namespace zavo::inference
