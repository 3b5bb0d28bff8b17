#include "zavo/inference/variant_catalogue.hpp"

namespace zavo::inference {

namespace {

struct Rung {
    CanvasSize size;
    const char* word;
};
const Rung kRungs[] = {{{256, 512}, "fast"}, {{360, 640}, "balanced"}, {{480, 720}, "detailed"}};

SelectorMeta classical_meta(int speed, int accuracy, std::string accuracy_metric, std::string summary,
                            std::vector<std::string> tags, bool wizard, std::string license_url) {
    SelectorMeta m;
    m.task = "stereo";
    m.speed_tier = speed;
    m.accuracy_tier = accuracy;
    m.min_engine_class = "cpu";
    m.recommended_engine_class = "cpu";
    m.accuracy_metric = std::move(accuracy_metric);
    m.summary = std::move(summary);
    m.tags = std::move(tags);
    m.neural = false;
    m.wizard_visible = wizard;
    m.license = "Apache-2.0";
    m.license_url = std::move(license_url);
    return m;
}

}  // namespace

std::string canvas_slug(CanvasSize size) { return std::to_string(size.height) + "x" + std::to_string(size.width); }

std::string canvas_label(CanvasSize size, const std::string& word) {
    return std::to_string(size.height) + "\u00d7" + std::to_string(size.width) + " (" + word + ")";
}

std::vector<CanvasVariant> rectify_only_variants() {
    std::vector<CanvasVariant> out;
    for (const auto& rung : kRungs) {
        out.push_back({canvas_slug(rung.size), canvas_label(rung.size, rung.word), rung.size,
                       classical_meta(5, 0, "n/a (no inference)",
                                      "No depth \u2014 emit rectified frames only. For calibration sanity-checks and capture.",
                                      {"debug", "capture", "no-inference"}, false, "")});
    }
    return out;
}

std::vector<CanvasVariant> sgbm_variants() {
    const char* summaries[] = {"Classical CPU stereo. Lower accuracy but no model download, runs anywhere.",
                               "Classical SGBM at higher resolution.",
                               "Classical SGBM at the highest supported resolution."};
    const int speeds[] = {4, 3, 2};
    std::vector<CanvasVariant> out;
    for (int i = 0; i < 3; ++i) {
        const int speed = speeds[i];
        out.push_back({canvas_slug(kRungs[i].size), canvas_label(kRungs[i].size, kRungs[i].word), kRungs[i].size,
                       classical_meta(speed, speed >= 4 ? 1 : 2, "KITTI D1-all ~7-12 % (community estimate)",
                                      summaries[i], {"classical", "cpu", "no-download", "weight:light"}, i == 0,
                                      kOpenCvLicenseUrl)});
    }
    return out;
}

std::vector<CanvasVariant> stereo_bm_variants() {
    const char* summaries[] = {"Fastest classical stereo. CPU-only, lowest quality but no download.",
                               "Classical block matching at higher resolution.",
                               "Classical block matching at the highest supported resolution."};
    const int speeds[] = {5, 4, 3};
    std::vector<CanvasVariant> out;
    for (int i = 0; i < 3; ++i) {
        out.push_back({canvas_slug(kRungs[i].size), canvas_label(kRungs[i].size, kRungs[i].word), kRungs[i].size,
                       classical_meta(speeds[i], 1, "Lowest in catalog (no smoothness term)", summaries[i],
                                      {"classical", "cpu", "no-download", "low-latency", "weight:light"}, i == 0,
                                      kOpenCvLicenseUrl)});
    }
    return out;
}

}  // namespace zavo::inference
