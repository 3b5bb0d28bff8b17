/*
 * Prepares Python arguments for the pipeline modules: an image becomes a cv::Mat with its own
 * pixels, while camera controls are only checked for their type.
 */
#include "pipeline/_glue/pipeline_args.hpp"

#include <pybind11/numpy.h>

#include <opencv2/core.hpp>

#include "common/glue.hpp"
#include "common/ndarray.hpp"

namespace zavo::pyglue::pipeline {

cv::Mat owned_image(const OptionalArray& image) {
    if (image.is_none()) return {};
    return array_to_mat(py::array::ensure(image)).clone();
}

void check_camera_controls(py::handle value, const char* what) {
    // Subclasses of dict pass too; keys and values are not looked at.
    if (value.is_none() || PyDict_Check(value.ptr())) return;
    throw py::type_error(std::string(what) + " must be a dict of control name to value, or None; got '" +
                         type_name(value) + "'");
}

}  // namespace zavo::pyglue::pipeline
