#pragma once
// Test and benchmark hooks of zavo_camera_sdk.inference.base.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>

#include "common/gil.hpp"
#include "common/ndarray.hpp"
#include "inference/backend_glue.hpp"
#include "zavo/common/thread.hpp"
#include "zavo/inference/classic_stereo.hpp"

namespace zavo::pyglue {

namespace py = pybind11;

// Drives a backend through the core interface on a kit thread, as the pipeline worker does: the
// members run with the GIL released, and a Python subclass is reached through its trampoline.
inline py::tuple drive_from_kit_thread(inference::DepthInferenceBase& backend, py::object canvas_l, py::object canvas_r,
                                py::object canvas_layout) {
    const cv::Mat left = canvas_from_python(canvas_l, "left");
    const cv::Mat right = canvas_from_python(canvas_r, "right");
    const calibration::CanvasLayout layout = layout_from_python(canvas_layout);
    std::string label;
    inference::CanvasSize size;
    cv::Mat out;
    std::exception_ptr error;
    without_gil([&] {
        auto thread = start_thread("zavo-test-backend", [&] {
            try {
                backend.warmup();
                label = backend.label();
                size = backend.input_size();
                backend.set_intrinsics(500.0, 500.0, 320.0, 180.0);
                auto future = backend.submit(left, right);
                future->wait(std::chrono::seconds(10));
                out = backend.postprocess(future->result(), layout);
                backend.abort();
                backend.shutdown(true);
            } catch (abi::__forced_unwind&) {
                throw;
            } catch (...) {
                error = std::current_exception();
            }
        });
        thread->join();
    });
    if (error) std::rethrow_exception(error);
    return py::make_tuple(label, canvas_size_to_python(size), mat_to_array(out));
}

// Benchmark baseline: the OpenCV calls that a classical submit + postprocess make (gray
// conversion, the backend's own matcher, fixed-point conversion and crop), called directly in a
// C++ loop. Returns the seconds per frame.
inline double bench_direct_opencv(const inference::ClassicStereoInferenceBase& backend, py::array canvas_l, py::array canvas_r,
                           py::object canvas_layout, int frames) {
    const cv::Mat left = array_to_mat(canvas_l);
    const cv::Mat right = array_to_mat(canvas_r);
    const calibration::CanvasLayout layout = layout_from_python(canvas_layout);
    cv::Ptr<cv::StereoMatcher> matcher = backend.matcher();
    return without_gil([&] {
    cv::Mat gray_l, gray_r, disparity, out;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
        cv::cvtColor(left, gray_l, cv::COLOR_BGR2GRAY);
        cv::cvtColor(right, gray_r, cv::COLOR_BGR2GRAY);
        matcher->compute(gray_l, gray_r, disparity);
        disparity(zavo::inference::valid_region(layout, disparity.size())).convertTo(out, CV_32F, 1.0 / 16.0);
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    return elapsed.count() / std::max(frames, 1);
    });
}

}  // namespace zavo::pyglue
