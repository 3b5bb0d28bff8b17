/*
 * Lists the selectable canvas variants of the methods that need no neural model, with the metadata
 * a selector shows for them. kRungs holds the canvas sizes shared by all three lists. For the two
 * matchers, a table of tiers and summaries is paired with kRungs by position, and
 * matcher_variants() joins the two; the rectify-only list repeats the same metadata at every size.
 * Each public list function builds a new vector on each call.
 */
#include "zavo/inference/variant_catalogue.hpp"

#include <array>
#include <iterator>

namespace zavo::inference {

namespace {

struct Rung {
    CanvasSize size;
    const char* word;
};
// The order matters: the matcher tables below are matched to these sizes by index, and the first
// entry is the one shown in the wizard. A new rung needs a new row in both tables, since
// std::array would fill a missing one with zeros and a null summary.
const Rung kRungs[] = {{{256, 512}, "fast"}, {{360, 640}, "balanced"}, {{480, 720}, "detailed"}};

// Fills in what the classical methods have in common, such as the stereo task, the CPU as both
// minimum and recommended engine class, and the licence name. The model size and parameter count
// keep their defaults.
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

CanvasVariant canvas_variant(const Rung& rung, SelectorMeta meta) {
    return {canvas_slug(rung.size), canvas_label(rung.size, rung.word), rung.size, std::move(meta)};
}

// A classical matcher's tiers and summary at each canvas rung, smallest first.
struct MatcherRung {
    int speed;
    int accuracy;
    const char* summary;
};

std::vector<CanvasVariant> matcher_variants(const std::array<MatcherRung, std::size(kRungs)>& rungs,
                                            const char* accuracy_metric, const std::vector<std::string>& tags) {
    std::vector<CanvasVariant> out;
    for (std::size_t i = 0; i < rungs.size(); ++i) {
        // i == 0 makes just the smallest canvas visible in the wizard, so a matcher appears there
        // once and not three times.
        out.push_back(canvas_variant(kRungs[i], classical_meta(rungs[i].speed, rungs[i].accuracy, accuracy_metric,
                                                               rungs[i].summary, tags, i == 0, kOpenCvLicenseUrl)));
    }
    return out;
}

}  // namespace

// Height comes first, so a canvas 512 wide and 256 high is "256x512". The labels of the inference
// classes use the same text.
std::string canvas_slug(CanvasSize size) { return std::to_string(size.height) + "x" + std::to_string(size.width); }

// For display, with a real multiplication sign where the slug has a plain x: "256×512 (fast)".
std::string canvas_label(CanvasSize size, const std::string& word) {
    return std::to_string(size.height) + "\u00d7" + std::to_string(size.width) + " (" + word + ")";
}

std::vector<CanvasVariant> rectify_only_variants() {
    std::vector<CanvasVariant> out;
    for (const auto& rung : kRungs) {
        // Speed tier 5 and accuracy tier 0, as nothing is inferred. The false keeps these variants
        // out of the wizard at every size.
        out.push_back(canvas_variant(
            rung, classical_meta(5, 0, "n/a (no inference)",
                                 "No depth \u2014 emit rectified frames only. For calibration sanity-checks and capture.",
                                 {"debug", "capture", "no-inference"}, false, "")));
    }
    return out;
}

std::vector<CanvasVariant> sgbm_variants() {
    return matcher_variants({{{4, 1, "Classical CPU stereo. Lower accuracy but no model download, runs anywhere."},
                              {3, 2, "Classical SGBM at higher resolution."},
                              {2, 2, "Classical SGBM at the highest supported resolution."}}},
                            "KITTI D1-all ~7-12 % (community estimate)",
                            {"classical", "cpu", "no-download", "weight:light"});
}

std::vector<CanvasVariant> stereo_bm_variants() {
    return matcher_variants({{{5, 1, "Fastest classical stereo. CPU-only, lowest quality but no download."},
                              {4, 1, "Classical block matching at higher resolution."},
                              {3, 1, "Classical block matching at the highest supported resolution."}}},
                            "Lowest in catalog (no smoothness term)",
                            {"classical", "cpu", "no-download", "low-latency", "weight:light"});
}

}  // namespace zavo::inference
