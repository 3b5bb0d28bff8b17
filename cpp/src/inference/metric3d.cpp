/*
 * Turns one camera canvas into a metric depth map, using the left canvas and ignoring the right.
 * The base class drives each frame: submit() checks the canvases and calls preprocess(), and
 * postprocess() hands the model output to postprocess_tensor(). There the map is rescaled from the
 * canonical focal length to the real one, cropped to the valid region and put through the depth
 * affine. The real focal length is shared state behind focal_mutex_, so one thread can set it
 * while another processes a map.
 */
#include "zavo/inference/metric3d.hpp"

#include <cmath>

#include "zavo/common/errors.hpp"
#include "zavo/common/repr.hpp"

namespace zavo::inference {

std::vector<NeuralVariant> Metric3DV2VitSmallInference::variants() {
    NeuralVariant v;
    v.slug = "vit-small-504x504";
    v.label = "ViT-Small / 504×504";
    v.file = {"metric3d_v2_vit_small_504x504", "model.onnx", std::nullopt};
    v.extra = {{"backbone", std::string("vit-small")}};
    v.input_size = kInputSize;
    SelectorMeta& m = v.meta;
    m.task = "mono";
    m.speed_tier = 2;
    m.accuracy_tier = 5;
    m.min_engine_class = "igpu";
    m.recommended_engine_class = "nvidia";
    m.size_mb = 165.0;
    m.params_m = 40.0;
    m.accuracy_metric = "NYUv2 AbsRel ≈ 0.042 / δ1 ≈ 0.980";
    m.summary =
        "Mono depth from a single eye. Best mono choice for measurement, AR, robotics (uses real camera focal length).";
    m.tags = {"mono", "metric", "single-eye", "ar", "robotics", "weight:balanced", "year:2024"};
    m.neural = true;
    m.wizard_visible = true;
    m.license = "CC0";
    m.license_url = "https://huggingface.co/onnx-community/metric3d-vit-small";
    return {v};
}

// The base call resets the depth affine to the identity. With the focal length unset,
// postprocess_tensor() keeps the scale the model gave.
void Metric3DV2VitSmallInference::init_extra_state() {
    NeuralMonoInferenceBase::init_extra_state();
    canonical_focal_px_ = 1000.0;
    blob_params_ = rgb_blob_params(kBlobMean, kBlobScale);
    set_actual_focal_px(std::nullopt);
}

std::optional<double> Metric3DV2VitSmallInference::actual_focal_px() const {
    std::lock_guard<std::mutex> lock(focal_mutex_);
    return actual_focal_px_;
}

void Metric3DV2VitSmallInference::set_actual_focal_px(std::optional<double> value) {
    std::lock_guard<std::mutex> lock(focal_mutex_);
    actual_focal_px_ = value;
}

void Metric3DV2VitSmallInference::set_intrinsics(double fx, double fy, double /*cx*/, double /*cy*/) {
    // Both values are checked before anything is stored, so a good fx with a bad fy changes
    // nothing.
    for (const auto& [value, name] : {std::pair{fx, "fx"}, std::pair{fy, "fy"}}) {
        if (!(std::isfinite(value) && value > 0.0))
            throw ValueError(std::string("set_intrinsics: ") + name +
                             " takes a focal length in pixels, a finite number above 0; got " + py_repr(value) +
                             " — the focal length stays as it was");
    }
    // One focal length is kept, the geometric mean: fx 400 and fy 900 give 600. With both at 1e200
    // the product overflows to infinity, and the separate roots still give 1e200.
    const double product = fx * fy;
    // The product of two extreme focal lengths may leave the range of a double; their roots do not.
    set_actual_focal_px(std::isfinite(product) && product > 0.0 ? std::sqrt(product) : std::sqrt(fx) * std::sqrt(fy));
}

std::vector<cv::Mat> Metric3DV2VitSmallInference::preprocess(const cv::Mat& canvas_l, const cv::Mat& /*canvas_r*/) {
    if (canvas_l.empty()) throw RuntimeError("metric3d-v2-vit-small needs a left canvas; got none");
    return {blob_from_image(canvas_l, blob_params_)};
}

cv::Mat Metric3DV2VitSmallInference::postprocess_tensor(const Tensor& output, const calibration::CanvasLayout& layout) {
    // Dimensions of 1 are dropped first, so an output of shape (1, 1, 504, 504) counts as a
    // 504x504 map.
    const auto depth_shape = squeezed(output.shape);
    if (depth_shape.size() != 2)
        throw RuntimeError("metric3d-v2-vit-small expects a 2D depth map after squeeze; got shape " +
                           shape_repr(output.shape) + " → " + shape_repr(depth_shape));
    check_map_size("metric3d-v2-vit-small", output, depth_shape[0], depth_shape[1]);
    cv::Mat depth = plane_as_float(output, depth_shape[0], depth_shape[1]);
    if (const auto focal = actual_focal_px()) {
        // The focal length was read once for the whole map, so a change from another thread takes
        // effect on the next one. At 700 px the factor is 0.7, and a model depth of 2.0 becomes
        // 1.4.
        const double factor = *focal / canonical_focal_px_;
        if (!(factor == 1.0)) {
            const float f = static_cast<float>(factor);
            // The result goes into a new Mat because depth may be a view of the model output,
            // whose values must stay as they are.
            cv::Mat scaled(depth.size(), CV_32F);
            for (int y = 0; y < depth.rows; ++y) {
                const float* in = depth.ptr<float>(y);
                float* out = scaled.ptr<float>(y);
                for (int x = 0; x < depth.cols; ++x) out[x] = in[x] * f;
            }
            depth = scaled;
        }
    }
    return apply_depth_affine(crop_contiguous(depth, layout));
}

}  // namespace zavo::inference
