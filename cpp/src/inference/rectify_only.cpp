/*
 * Fills the inference interface for a mode that computes no depth: the constructor checks the
 * canvas size, while submit() and postprocess() throw whatever they are given, so a caller must
 * leave out both steps.
 */
#include "zavo/inference/rectify_only.hpp"

#include "zavo/common/errors.hpp"
#include "zavo/inference/variant_catalogue.hpp"

namespace zavo::inference {

RectifyOnlyInference::RectifyOnlyInference(CanvasSize canvas_size) : size_(canvas_size) {
    check_canvas_size(canvas_size, canvas_size_repr(canvas_size));
}

std::string RectifyOnlyInference::label() const {
    return "rectify-only (" + canvas_slug(size_) + ")";
}

std::shared_ptr<engines::EventFuture> RectifyOnlyInference::submit(const cv::Mat&, const cv::Mat&) {
    throw RuntimeError(kSubmitMessage);
}

cv::Mat RectifyOnlyInference::postprocess(const std::any&, const calibration::CanvasLayout&) {
    throw RuntimeError(kPostprocessMessage);
}

}  // namespace zavo::inference
