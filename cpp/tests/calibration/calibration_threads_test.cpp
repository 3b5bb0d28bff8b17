// A calibration read on one thread (canvas remap, depth, point cloud) while another thread writes
// controls and applies updates: no crash, and every result is the one of a whole state.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

#include "calibration_dicts.hpp"
#include "zavo/calibration/registry.hpp"
#include "zavo/common/errors.hpp"

using namespace zavo;
using namespace zavo::calibration;
using namespace zavo::calibration::testing;

namespace {

constexpr int kCanvasW = 256, kCanvasH = 144;
// The race runs until the writer has made kWrites writes and the reader kReads reads; kLimit only
// ends a run that hangs.
constexpr int kWrites = 12, kReads = 12;
constexpr auto kLimit = std::chrono::seconds(120);

struct Outputs {
    cv::Mat left, right, depth, cloud;
};

struct Inputs {
    cv::Mat left, right, disparity, range;
};

Inputs make_inputs() {
    Inputs in;
    cv::RNG rng(7);
    in.left.create(360, 640, CV_8UC3);
    in.right.create(360, 640, CV_8UC3);
    rng.fill(in.left, cv::RNG::UNIFORM, 0, 256);
    rng.fill(in.right, cv::RNG::UNIFORM, 0, 256);
    in.disparity.create(kCanvasH, kCanvasW, CV_32FC1);
    in.range.create(kCanvasH, kCanvasW, CV_32FC1);
    rng.fill(in.disparity, cv::RNG::UNIFORM, 0.0, 40.0);
    rng.fill(in.range, cv::RNG::UNIFORM, 0.5, 10.0);
    return in;
}

Outputs outputs_of(Calibration& cal, const Inputs& in) {
    auto [l, r] = cal.canvas_remap(in.left, in.right);
    return {l.clone(), r.clone(), cal.disparity_to_depth(in.disparity), cal.depth_to_point_cloud(in.range)};
}

bool same(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0.0;
}

// Index of the expected output that `got` equals, or -1.
int match(const cv::Mat& got, const std::vector<Outputs>& expected, cv::Mat Outputs::*field) {
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (same(got, expected[i].*field)) return static_cast<int>(i);
    }
    return -1;
}

// Runs `write` in a loop on one thread while this thread reads; every read must match one state.
void race(Calibration& cal, const std::vector<Outputs>& expected, const Inputs& in, const std::function<void()>& write) {
    std::atomic<bool> stop{false};
    std::atomic<int> writes{0};
    std::atomic<bool> writer_failed{false};
    std::string writer_error;  // read after the join
    std::atomic<int> reads{0};
    std::thread writer([&] {
        try {
            while (!stop) {
                write();
                ++writes;
                // Let the reader finish one whole read of this state before the next write, so
                // that more than one state is seen however the two threads are scheduled.
                const int after = reads.load() + 2;
                while (!stop && reads.load() < after) std::this_thread::yield();
            }
        } catch (const std::exception& e) {
            writer_error = e.what();
            writer_failed = true;
        }
    });
    int no_canvas = 0, mismatches = 0;
    std::vector<int> seen(expected.size(), 0);
    const auto limit = std::chrono::steady_clock::now() + kLimit;
    while ((writes < kWrites || reads < kReads) && !writer_failed && std::chrono::steady_clock::now() < limit) {
        const auto check = [&](const cv::Mat& got, cv::Mat Outputs::*field) {
            const int k = match(got, expected, field);
            if (k < 0) ++mismatches;
            else ++seen[k];
        };
        try {
            auto [l, r] = cal.canvas_remap(in.left, in.right);
            check(l, &Outputs::left);
            check(r, &Outputs::right);
        } catch (const RuntimeError&) {
            ++no_canvas;  // between a rectification and the next canvas build
        }
        try {
            check(cal.disparity_to_depth(in.disparity), &Outputs::depth);
        } catch (const RuntimeError&) {
            ++no_canvas;
        }
        try {
            check(cal.depth_to_point_cloud(in.range), &Outputs::cloud);
        } catch (const RuntimeError&) {
            ++no_canvas;
        }
        ++reads;
    }
    stop = true;
    writer.join();
    EXPECT_EQ(writer_error, "");
    EXPECT_EQ(mismatches, 0) << "of " << reads.load() << " reads";
    EXPECT_GE(writes.load(), kWrites) << "the writer did not finish in time";
    int states_seen = 0;
    for (int n : seen) states_seen += n > 0;
    EXPECT_GE(states_seen, 2) << reads.load() << " reads, " << no_canvas << " without canvas";
}

std::shared_ptr<Calibration> with_canvas(const Json& dict) {
    auto cal = calibration_from_json(dict);
    cal->compute_canvas_remap(kCanvasW, kCanvasH);
    return cal;
}

// The outputs of each state, computed by a calibration of its own.
std::vector<Outputs> outputs_of_states(const std::vector<Json>& states, const Inputs& in) {
    std::vector<Outputs> out;
    for (const auto& d : states) out.push_back(outputs_of(*with_canvas(d), in));
    return out;
}

Json with_controls(Json dict, const Json::Object& controls) {
    for (const auto& [k, v] : controls) dict.set(k, v);
    return dict;
}

Json translation_patch(double baseline_m) {
    return Json(Json::Object{{"extrinsics", Json(Json::Object{{"translation", Json::Array{baseline_m, 0.0, 0.0}}})}});
}

// Readers race a writer that walks the states in a cycle (transition i leads from state i to the
// next), rebuilding the canvas after each step.
void race_cycle(const std::vector<Json>& states, const std::vector<std::function<void(Calibration&)>>& transitions) {
    const Inputs in = make_inputs();
    auto cal = with_canvas(states[0]);
    std::size_t step = 0;
    race(*cal, outputs_of_states(states, in), in, [&] {
        transitions[step++ % transitions.size()](*cal);
        cal->compute_canvas_remap(kCanvasW, kCanvasH);
    });
}

}  // namespace

TEST(CalibrationThreads, PinholeReadsSeeWholeStatesWhileControlsAndUpdatesChange) {
    race_cycle(
        {
            with_controls(pinhole_dict(0.06), {{"rectify_alpha", 0.0}}),
            with_controls(pinhole_dict(0.06), {{"rectify_alpha", 1.0}}),
            with_controls(pinhole_dict(0.08), {{"rectify_alpha", 0.0}}),
        },
        {
            [](Calibration& cal) { cal.control_set("rectify_alpha", 1.0); },  // state 0 -> 1
            [](Calibration& cal) {  // 1 -> 2
                cal.apply_update(with_controls(translation_patch(0.08), {{"rectify_alpha", 0.0}}));
            },
            [](Calibration& cal) {  // 2 -> 0
                cal.apply_update(translation_patch(0.06));
                cal.adapt_to_resolution(640, 360);
            },
        });
}

TEST(CalibrationThreads, FisheyeReadsSeeWholeStatesWhileControlsAndUpdatesChange) {
    race_cycle(
        {
            with_controls(fisheye_dict(0.06), {{"horizontal_fov_rad", std::numbers::pi}}),
            with_controls(fisheye_dict(0.06), {{"horizontal_fov_rad", 2.5}}),
            with_controls(fisheye_dict(0.09), {{"horizontal_fov_rad", 2.5}}),
        },
        {
            [](Calibration& cal) { cal.control_set("horizontal_fov_rad", 2.5); },
            [](Calibration& cal) { cal.apply_update(translation_patch(0.09)); },
            [](Calibration& cal) {
                cal.apply_update(with_controls(translation_patch(0.06), {{"horizontal_fov_rad", std::numbers::pi}}));
            },
        });
}
