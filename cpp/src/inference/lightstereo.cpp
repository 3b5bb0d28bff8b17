/*
 * Lists three fixed exports of a stereo network and adapts its images and output. variants()
 * builds each entry through two local helpers that hold the values the exports share. For
 * inference, init_extra_state sets the blob parameters that preprocess reads, and
 * postprocess_tensor turns the output into a disparity map cropped to the canvas layout. The
 * CREStereo backends also call stereo_blobs, so a change to its checks or result order reaches
 * them too.
 */
#include "zavo/inference/lightstereo.hpp"

#include "zavo/common/errors.hpp"

namespace zavo::inference {

namespace {

constexpr const char* kUpstream = "https://github.com/XiandaGuo/OpenStereo";

// Task, model size, parameter count and license are fixed here because the exports share them; the
// arguments carry what differs. An empty fps list records no published figure, and nullopt for
// min_ram records no memory figure.
SelectorMeta lightstereo_meta(int speed, int accuracy, const char* min_class, const char* recommended,
                              std::vector<std::pair<std::string, double>> fps, const char* metric, const char* summary,
                              std::vector<std::string> tags, bool wizard, std::optional<int> min_ram) {
    SelectorMeta m;
    m.task = "stereo";
    m.speed_tier = speed;
    m.accuracy_tier = accuracy;
    m.min_engine_class = min_class;
    m.recommended_engine_class = recommended;
    m.size_mb = 14.0;
    m.params_m = 3.44;
    m.published_fps = std::move(fps);
    m.accuracy_metric = metric;
    m.summary = summary;
    m.tags = std::move(tags);
    m.neural = true;
    m.wizard_visible = wizard;
    m.license = "non-commercial";
    m.license_url = kUpstream;
    m.min_ram_mb = min_ram;
    return m;
}

// Slug, label and file name are passed as literals because the file names follow no single
// pattern: one ends in "256_512", another in "576x960". They must be kept in step with size by
// hand.
NeuralVariant lightstereo_variant(const char* slug, const char* label, const char* file_slug, const char* build,
                                  CanvasSize size, SelectorMeta meta) {
    NeuralVariant v;
    v.slug = slug;
    v.label = label;
    v.file = {file_slug, "model.onnx", std::nullopt};
    v.extra = {{"size", std::string("s")}, {"dataset", std::string("sceneflow")}, {"build", std::string(build)}};
    v.input_size = size;
    v.meta = std::move(meta);
    return v;
}

}  // namespace

std::vector<NeuralVariant> LightStereoInference::variants() {
    std::vector<NeuralVariant> out;
    out.push_back(lightstereo_variant(
        "s-sceneflow-opt-256x512", "S / SceneFlow / 256×512 (opt)", "lightstereo_s_sceneflow_general_opt_256_512", "opt",
        {256, 512},
        lightstereo_meta(5, 3, "cpu", "igpu", {{"nvidia", 58}}, "SceneFlow EPE 0.73 px",
                         "Fast neural stereo, runs even on your CPU.",
                         {"live", "low-latency", "default", "weight:light", "year:2024"}, true, 50)));
    out.push_back(lightstereo_variant(
        "s-sceneflow-opt-576x960", "S / SceneFlow / 576×960 (opt)", "lightstereo_s_sceneflow_opt_576x960", "opt",
        {576, 960},
        lightstereo_meta(3, 4, "igpu", "nvidia", {}, "SceneFlow EPE 0.73 px (same weights, higher input)",
                         "Same fast model at higher resolution — sharper depth, needs a GPU.",
                         {"high-res", "weight:light", "year:2024"}, true, std::nullopt)));
    out.push_back(lightstereo_variant(
        "s-sceneflow-origin-256x512", "S / SceneFlow / 256×512 (origin)", "lightstereo_s_sceneflow_origin_256x512",
        "origin", {256, 512},
        lightstereo_meta(5, 3, "cpu", "igpu", {{"nvidia", 58}}, "SceneFlow EPE 0.73 px",
                         "Same weights as the optimized export — kept for compatibility.",
                         {"compat", "weight:light", "year:2024"}, false, std::nullopt)));
    return out;
}

// Mean and scale are constants of the class, so the parameters are built once and reused for each
// image pair.
void LightStereoInference::init_extra_state() {
    blob_params_ = rgb_blob_params(kBlobMean, kBlobScale);
}

// Both canvases are checked before either is converted, so a missing one raises an error carrying
// the backend's slug. A source with only a left image stops at the second check. The result is
// left, then right, and callers index it in that order.
std::vector<cv::Mat> stereo_blobs(const char* slug, const cv::Mat& canvas_l, const cv::Mat& canvas_r,
                                  const BlobParams& params) {
    if (canvas_l.empty()) throw RuntimeError(std::string(slug) + " needs a left canvas; got none");
    if (canvas_r.empty())
        throw RuntimeError(std::string(slug) + " is a stereo backend and needs a right canvas; got none (mono source?)");
    return {blob_from_image(canvas_l, params), blob_from_image(canvas_r, params)};
}

std::vector<cv::Mat> LightStereoInference::preprocess(const cv::Mat& canvas_l, const cv::Mat& canvas_r) {
    return stereo_blobs("lightstereo", canvas_l, canvas_r, blob_params_);
}

cv::Mat LightStereoInference::postprocess_tensor(const Tensor& output, const calibration::CanvasLayout& layout) {
    // Dimensions of length 1 are dropped, so (1, 1, 256, 512) becomes (256, 512) and passes, while
    // (1, 2, 256, 512) keeps three dimensions and is rejected. The test must precede the reads of
    // disp_shape[0] and disp_shape[1].
    const auto disp_shape = squeezed(output.shape);
    if (disp_shape.size() != 2)
        throw RuntimeError("model output shape " + shape_repr(output.shape) +
                           " does not yield a 2D map after squeeze (got " + shape_repr(disp_shape) + ")");
    check_map_size("lightstereo", output, disp_shape[0], disp_shape[1]);
    return crop_contiguous(plane_as_float(output, disp_shape[0], disp_shape[1]), layout);
}

}  // namespace zavo::inference
