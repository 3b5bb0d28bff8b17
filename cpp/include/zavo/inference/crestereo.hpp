#pragma once
// CREStereo exports: the combined graph (half-size init pair and full-size next pair, four inputs)
// and the single-pass graph (two full-size inputs); both answer (1, 2, H, W), channel 0 the
// disparity. Raw RGB values 0-255, no normalisation.
#include <optional>
#include <utility>

#include "zavo/inference/blob.hpp"
#include "zavo/inference/neural.hpp"
#include "zavo/inference/neural_catalogue.hpp"

namespace zavo::inference {

// A rung: (iterations, (H, W)).
using CreStereoRung = std::pair<int, CanvasSize>;

class CREStereoCombinedInference : public NeuralStereoInferenceBase {
public:
    static constexpr const char* kLabel = "CREStereo Combined";
    static constexpr const char* kFamily = "CREStereo";
    static const std::vector<CreStereoRung>& rungs();
    static const std::vector<CreStereoRung>& wizard_rungs();
    static SelectorMeta meta(int n, int h, int w);
    static std::vector<NeuralVariant> variants();

    using NeuralStereoInferenceBase::NeuralStereoInferenceBase;
    void init_extra_state() override;
    std::vector<cv::Mat> preprocess(const cv::Mat& canvas_l, const cv::Mat& canvas_r) override;
    cv::Mat postprocess_tensor(const Tensor& output, const calibration::CanvasLayout& layout) override;

    const BlobParams& params_full() const { return params_full_; }
    const std::optional<BlobParams>& params_half() const { return params_half_; }
    const std::optional<CanvasSize>& half_canvas() const { return half_canvas_; }

private:
    BlobParams params_full_;
    std::optional<BlobParams> params_half_;
    std::optional<CanvasSize> half_canvas_;
};

class CREStereoInitialInference : public NeuralStereoInferenceBase {
public:
    static constexpr const char* kLabel = "CREStereo Initial";
    static constexpr const char* kFamily = "CREStereo";
    static const std::vector<CreStereoRung>& rungs();
    static CreStereoRung wizard_rung() { return {2, {160, 240}}; }
    static SelectorMeta meta(int n, int h, int w);
    static std::vector<NeuralVariant> variants();

    using NeuralStereoInferenceBase::NeuralStereoInferenceBase;
    void init_extra_state() override;
    std::vector<cv::Mat> preprocess(const cv::Mat& canvas_l, const cv::Mat& canvas_r) override;
    cv::Mat postprocess_tensor(const Tensor& output, const calibration::CanvasLayout& layout) override;
    const BlobParams& blob_params() const { return blob_params_; }

private:
    BlobParams blob_params_;
};

// Raw RGB 0-255 parameters of the CREStereo exports at `size` (width first; (0, 0) keeps the size).
BlobParams crestereo_blob_params(cv::Size size);
// Channel 0 of a (1, 2, H, W) output of the backend's canvas size, float32, cropped; RuntimeError
// "<slug> expects raw output shape (1, 2, H, W); got <shape>" for another layout, and the
// backend's size error for another H x W.
cv::Mat crestereo_disparity(const NeuralInferenceBase& backend, const char* slug, const Tensor& output,
                            const calibration::CanvasLayout& layout);

}  // namespace zavo::inference
