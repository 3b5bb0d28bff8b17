// Baseline for bench_canvas_remap.py: a bare cv::remap of both eyes with given tables into given
// buffers, called from Python like canvas_remap. Built by the benchmark script at run time.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <opencv2/imgproc.hpp>

namespace py = pybind11;

namespace {
cv::Mat view(const py::array& a) {
    const int channels = a.ndim() == 3 ? static_cast<int>(a.shape(2)) : 1;
    const int depth = a.dtype().kind() == 'i' ? CV_16S : (a.itemsize() == 2 ? CV_16U : CV_8U);
    return cv::Mat(static_cast<int>(a.shape(0)), static_cast<int>(a.shape(1)), CV_MAKETYPE(depth, channels),
                   const_cast<void*>(a.data()), static_cast<std::size_t>(a.strides(0)));
}
}  // namespace

PYBIND11_MODULE(canvas_remap_baseline, m) {
    m.def("remap_pair", [](py::array left, py::array right, py::array m1l, py::array m2l, py::array m1r,
                           py::array m2r, py::array out_l, py::array out_r) {
        cv::Mat l = view(left), r = view(right), ol = view(out_l), orr = view(out_r);
        cv::Mat a = view(m1l), b = view(m2l), c = view(m1r), d = view(m2r);
        py::gil_scoped_release release;
        cv::remap(l, ol, a, b, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
        cv::remap(r, orr, c, d, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    });
}
