#pragma once
// Metric3D V2 ViT-Small: monocular metric depth from the left canvas, predicted for a canonical
// camera of 1000 px focal length and rescaled by the real focal length.
#include <array>
#include <mutex>
#include <optional>

#include "zavo/inference/blob.hpp"
#include "zavo/inference/neural.hpp"
#include "zavo/inference/neural_catalogue.hpp"

namespace zavo::inference {

class Metric3DV2VitSmallInference : public NeuralMonoInferenceBase {
public:
    static constexpr const char* kLabel = "Metric3D V2 (ViT-Small)";
    static constexpr CanvasSize kInputSize{504, 504};
    static constexpr const char* kOutputName = "predicted_depth";
    static constexpr std::array<double, 4> kBlobMean{0.0, 0.0, 0.0, 0.0};
    static constexpr std::array<double, 4> kBlobScale{1.0, 1.0, 1.0, 0.0};
    static std::vector<NeuralVariant> variants();

    using NeuralMonoInferenceBase::NeuralMonoInferenceBase;
    void init_extra_state() override;
    // Focal length = sqrt(fx * fy); TypeError for a negative product (the value stays).
    void set_intrinsics(double fx, double fy, double cx, double cy) override;
    std::vector<cv::Mat> preprocess(const cv::Mat& canvas_l, const cv::Mat& canvas_r) override;
    cv::Mat postprocess_tensor(const Tensor& output, const calibration::CanvasLayout& layout) override;

    const BlobParams& blob_params() const { return blob_params_; }
    double canonical_focal_px() const { return canonical_focal_px_; }
    std::optional<double> actual_focal_px() const;
    void set_actual_focal_px(std::optional<double> value);

private:
    BlobParams blob_params_;
    double canonical_focal_px_ = 1000.0;
    mutable std::mutex focal_mutex_;
    std::optional<double> actual_focal_px_;
};

}  // namespace zavo::inference
