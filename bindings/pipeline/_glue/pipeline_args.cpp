#include "pipeline/_glue/pipeline_args.hpp"

#include <pybind11/numpy.h>

#include <opencv2/core.hpp>

#include "common/ndarray.hpp"

namespace zavo::pyglue::pipeline {

cv::Mat owned_image(const OptionalArray& image) {
    if (image.is_none()) return {};
    return array_to_mat(py::array::ensure(image)).clone();
}

}  // namespace zavo::pyglue::pipeline
