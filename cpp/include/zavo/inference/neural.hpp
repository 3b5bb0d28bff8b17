#pragma once
// The neural backend families: a backend owns one inference engine, built in warmup() from the
// chosen variant's model file; submit turns the canvases into blobs (preprocess) and hands them to
// the engine; postprocess checks and crops the model output.
#include <opencv2/core.hpp>

#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zavo/engines/engine.hpp"
#include "zavo/inference/depth_inference.hpp"

namespace zavo::inference {

// One model file of a variant: <cache root>/models/<slug>/<filename>.
struct ModelFileSpec {
    std::string slug;
    std::string filename;
    std::optional<std::string> archive_member;
};

// A model output: its shape and its elements, contiguous, as a 1 x N Mat of the element type.
// `keep` holds whatever owns the elements when the Mat does not.
struct Tensor {
    std::vector<std::int64_t> shape;
    cv::Mat data;
    std::shared_ptr<const void> keep;
};

// A contiguous N-D Mat (or a 2-D Mat of several channels, the channels as the last axis).
Tensor tensor_from_mat(const cv::Mat& mat);
// "(1, 2, 256, 512)", "(512,)", "()".
std::string shape_repr(const std::vector<std::int64_t>& shape);
// The shape without its axes of length 1.
std::vector<std::int64_t> squeezed(const std::vector<std::int64_t>& shape);
// The 2-D float32 view (or converted copy) of `count_offset` .. elements as rows x cols.
cv::Mat plane_as_float(const Tensor& tensor, std::int64_t rows, std::int64_t cols, std::int64_t element_offset = 0);
// The layout's valid region of a map, clipped to it, C-contiguous (copied only when needed).
cv::Mat crop_contiguous(const cv::Mat& map, const calibration::CanvasLayout& layout);

// Which runtime a backend's engine uses: "onnx" (ONNX Runtime, `device` an execution-provider
// slug, default "cpu") or "openvino" (`device` an OpenVINO device name, default "CPU").
struct EngineChoice {
    std::string kind = "onnx";
    std::string device = "cpu";
};

// What warmup() asks of the engine: one engine over the local model file.
struct EngineRequest {
    std::string model_path;
    EngineChoice choice;
    std::optional<std::vector<std::int64_t>> input_shape;  // (1, 3, H, W) where a class pins its input size
    std::optional<std::string> output_name;
};

// What the core cannot do without the host: the cache root, engines, archive members, foreign
// model outputs. Installed once by the bindings; tests install their own.
class NeuralRuntime {
public:
    virtual ~NeuralRuntime() = default;
    virtual std::filesystem::path cache_root() = 0;
    virtual std::shared_ptr<engines::InferenceEngine> make_engine(const EngineRequest& request) = 0;
    // Copies the member named `member` of `archive` to `target`; false when the archive lacks it.
    virtual bool extract_member(const std::filesystem::path& archive, const std::string& member,
                                const std::filesystem::path& target) = 0;
    // A model output held by the host (a NumPy array) as a tensor.
    virtual Tensor tensor_from_foreign(const std::any& value) = 0;
};

void set_neural_runtime(std::shared_ptr<NeuralRuntime> runtime);
std::shared_ptr<NeuralRuntime> neural_runtime();

// <root>/models/<slug>/<filename>; ValueError when the slug or file name is not a plain name.
std::filesystem::path model_file_path(const std::filesystem::path& cache_root, const ModelFileSpec& file);
// The local model file: present already, or extracted from an archive in its folder when the
// file names an archive member. FileNotFoundError (OSError ENOENT) naming the path otherwise.
std::filesystem::path resolve_model_file(NeuralRuntime& runtime, const ModelFileSpec& file);

// What a neural backend is built from: the chosen variant and the engine choice.
struct NeuralConfig {
    std::string family_label;  // LABEL
    std::string variant_slug;
    CanvasSize input_size;
    ModelFileSpec model_file;
    bool pinned_input = false;  // INPUT_SIZE set: the engine runs (1, 3, H, W)
    std::optional<std::string> output_name;
    EngineChoice engine;
};

class NeuralInferenceBase : public DepthInferenceBase {
public:
    explicit NeuralInferenceBase(NeuralConfig config);
    ~NeuralInferenceBase() override;

    std::string label() const override;
    CanvasSize input_size() const override { return config_.input_size; }
    bool neural() const override { return true; }

    // Builds the engine unless a usable one exists; a spent (aborted or shut down) engine is
    // replaced by a fresh one.
    void warmup() override;
    // Refuses a canvas that is not 8-bit BGR of the input size (TypeError for the element type,
    // ValueError for the shape); a missing canvas is left to preprocess().
    std::shared_ptr<engines::EventFuture> submit(const cv::Mat& canvas_l, const cv::Mat& canvas_r) override;
    cv::Mat postprocess(const std::any& raw_output, const calibration::CanvasLayout& layout) override;
    void abort() override;
    void shutdown(bool abandon) override;

    // Per-instance preprocessing state; called once, right after construction.
    virtual void init_extra_state() {}
    // One float32 NCHW blob per model input, in the model's input order.
    virtual std::vector<cv::Mat> preprocess(const cv::Mat& canvas_l, const cv::Mat& canvas_r) = 0;
    // The checked, float32, cropped map of one model output.
    virtual cv::Mat postprocess_tensor(const Tensor& output, const calibration::CanvasLayout& layout) = 0;

    const NeuralConfig& config() const { return config_; }
    // The local path of the model file (resolved at warm-up).
    std::filesystem::path model_path() const;
    bool has_engine() const;
    // The model output as a tensor: a Tensor, a Mat, or a host object through the runtime.
    static Tensor to_tensor(const std::any& raw_output);
    // RuntimeError, led by `who`, when the rows x cols map taken from `output` is not of the
    // canvas size: a model that does not match the variant.
    void check_map_size(const std::string& who, const Tensor& output, std::int64_t rows, std::int64_t cols) const;

private:
    NeuralConfig config_;
    mutable std::mutex mutex_;
    std::shared_ptr<engines::InferenceEngine> engine_;
    bool engine_spent_ = false;
    std::filesystem::path model_path_;
};

class NeuralStereoInferenceBase : public NeuralInferenceBase {
public:
    using NeuralInferenceBase::NeuralInferenceBase;
};

class NeuralMonoInferenceBase : public NeuralInferenceBase {
public:
    using NeuralInferenceBase::NeuralInferenceBase;

    // The affine step of depth maps: scale * depth + shift (identity by default, no copy then).
    void init_extra_state() override;
    cv::Mat apply_depth_affine(const cv::Mat& depth) const;
    double depth_scale() const { return depth_scale_; }
    double depth_shift() const { return depth_shift_; }
    void set_depth_affine(double scale, double shift);

private:
    double depth_scale_ = 1.0;
    double depth_shift_ = 0.0;
};

}  // namespace zavo::inference
