#pragma once
// Variant catalogues of the backends that take only a canvas size, with their selector metadata.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zavo/inference/depth_inference.hpp"

namespace zavo::inference {

// The selector metadata of one variant, in its key order.
struct SelectorMeta {
    std::string task;
    int speed_tier = 0;
    int accuracy_tier = 0;
    std::string min_engine_class;
    std::string recommended_engine_class;
    double size_mb = 0.0;
    double params_m = 0.0;
    std::vector<std::pair<std::string, double>> published_fps;
    std::string accuracy_metric;
    std::string summary;
    std::vector<std::string> tags;
    bool neural = false;
    bool wizard_visible = false;
    std::string license;
    std::string license_url;
    std::optional<int> min_ram_mb;  // last key, only where given
};

// A variant built from a canvas size alone: inference_kwargs {"canvas_size": (H, W)} and
// configurations {"input_size": (H, W), "selector_meta": ...}.
struct CanvasVariant {
    std::string slug;   // "256x512"
    std::string label;  // "256×512 (fast)"
    CanvasSize size;
    SelectorMeta meta;
};

inline constexpr const char* kOpenCvLicenseUrl = "https://github.com/opencv/opencv/blob/4.x/LICENSE";

// "<H>x<W>" and "<H>×<W> (<word>)".
std::string canvas_slug(CanvasSize size);
std::string canvas_label(CanvasSize size, const std::string& word);

std::vector<CanvasVariant> rectify_only_variants();
std::vector<CanvasVariant> sgbm_variants();
std::vector<CanvasVariant> stereo_bm_variants();

}  // namespace zavo::inference
