#pragma once
// LightStereo: two ImageNet-normalised RGB inputs, one (1, 1, H, W) disparity output.
#include <array>

#include "zavo/inference/blob.hpp"
#include "zavo/inference/neural.hpp"
#include "zavo/inference/neural_catalogue.hpp"

namespace zavo::inference {

class LightStereoInference : public NeuralStereoInferenceBase {
public:
    static constexpr const char* kLabel = "LightStereo";
    static constexpr std::array<double, 4> kBlobMean{123.675, 116.28, 103.53, 0.0};
    static constexpr std::array<double, 4> kBlobScale{0.017124753831663668, 0.01750700280112045,
                                                      0.017429193899782137, 0.0};
    static std::vector<NeuralVariant> variants();

    using NeuralStereoInferenceBase::NeuralStereoInferenceBase;
    void init_extra_state() override;
    std::vector<cv::Mat> preprocess(const cv::Mat& canvas_l, const cv::Mat& canvas_r) override;
    cv::Mat postprocess_tensor(const Tensor& output, const calibration::CanvasLayout& layout) override;
    const BlobParams& blob_params() const { return blob_params_; }

private:
    BlobParams blob_params_;
};

// The stereo pair's blobs with one set of parameters; RuntimeError naming the backend when the
// right canvas is missing.
std::vector<cv::Mat> stereo_blobs(const char* slug, const cv::Mat& canvas_l, const cv::Mat& canvas_r,
                                  const BlobParams& params);

}  // namespace zavo::inference
