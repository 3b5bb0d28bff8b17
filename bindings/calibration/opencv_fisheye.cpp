// zavo_camera_sdk.calibration.opencv_fisheye: the Kannala-Brandt fisheye lens model
// ("LENSMODEL_OPENCV_FISHEYE"), rectified onto longitude/latitude canvases.
#include <pybind11/pybind11.h>

#include "calibration/_glue/calibration_glue.hpp"
#include "common/glue.hpp"
#include "zavo/calibration/opencv_fisheye.hpp"

namespace py = pybind11;
using zavo::calibration::Calibration;
using zavo::calibration::OpenCVFisheyeCalibration;
using namespace zavo::pyglue;
using namespace zavo::pyglue::calibration;

namespace {

// Binds the fisheye calibration class to Python, with two array operations that turn a disparity
// map into range and range into 3-D points. Both pass their input through map_op, which presents
// the Python argument to the C++ method as a cv::Mat. The underscore properties read the object's
// rectification state and point-cloud grid afresh on each access, so two reads in a row are not
// one snapshot.
const char* const kDepthDoc =
    "Slant range in metres (float32) from a horizontal disparity map on the lon/lat canvas.\n\n"
    "Spherical triangulation: r = b * cos(theta_R) / (cos(phi) * sin(dtheta)), with dtheta = d * hfov / W,\n"
    "theta_R = theta_L - dtheta and b the baseline. The result is the distance from the rectified-left origin\n"
    "along each pixel's ray, not z-forward depth; forward depth is r * cos(theta_L) * cos(phi). Pixels whose\n"
    "disparity does not exceed DISPARITY_VALID_PX, or whose range is not finite and positive, are 0.0.\n"
    "Requires compute_canvas_remap.";
const char* const kCloudDoc =
    "Points r * ray(u, v) as an (H, W, 3) float32 array in the rectified-left frame: X right along the "
    "baseline, Y down, Z forward.";
}  // namespace

ZAVO_MODULE(opencv_fisheye, m) {
    py::module_::import("zavo_camera_sdk.calibration.base");
    m.doc() = "Kannala-Brandt fisheye lens model, rectified onto longitude/latitude (ERP) canvases.";
    m.attr("__all__") = py::make_tuple("OpenCVFisheyeCalibration");

    // The docstring literal is split after \x93 because a hex escape takes as many hex digits as
    // follow it: the B of "Brandt" is one, and would be read as part of the escape. Joining the
    // two pieces breaks the string.
    py::class_<OpenCVFisheyeCalibration, Calibration, py::smart_holder> cls(
        m, "OpenCVFisheyeCalibration", "Kannala\xe2\x80\x93" "Brandt fisheye, lon/lat-rectified.");
    // All three arguments are keyword-only. Each angle is converted on its own, so one may be
    // given while the other stays an empty optional and is left to the constructor.
    cls.def(py::init([](py::handle hfov, py::handle vfov, py::handle canvas_fit_mode) {
                return new OpenCVFisheyeCalibration(optional_float(hfov), optional_float(vfov),
                                                    optional_str(canvas_fit_mode, "canvas_fit_mode"));
            }),
            py::kw_only(), py::arg("horizontal_fov_rad") = py::none(), py::arg("vertical_fov_rad") = py::none(),
            py::arg("canvas_fit_mode") = py::none());
    // A worked case for the formula in kDepthDoc: with hfov = 2.0 rad, W = 1000 and d = 50, dtheta
    // is 50 * 2.0 / 1000 = 0.1. For theta_L = 0.1 and phi = 0, theta_R is 0, so a baseline of 0.06
    // m gives r = 0.06 * 1 / sin(0.1), about 0.60 m.
    cls.def(
           "_build_erp_maps",
           [](const OpenCVFisheyeCalibration& c, int out_w, int out_h) {
               return tables_tuple(c.build_erp_maps(out_w, out_h));
           },
           py::arg("out_w"), py::arg("out_h"))
        .def(
            "disparity_to_depth",
            [](OpenCVFisheyeCalibration& c, py::handle disparity) { return map_op(disparity, [&](const cv::Mat& map) { return c.disparity_to_depth(map); }); },
            py::arg("disparity_canvas_px"), kDepthDoc)
        .def(
            "depth_to_point_cloud",
            [](OpenCVFisheyeCalibration& c, py::handle range) { return map_op(range, [&](const cv::Mat& map) { return c.depth_to_point_cloud(map); }); },
            py::arg("range_m"), kCloudDoc)
        .def_property_readonly("_R_rect_left", [](const OpenCVFisheyeCalibration& c) { return mat_or_none(c.state()->rect.R_rect_left); })
        .def_property_readonly("_R_rect_right", [](const OpenCVFisheyeCalibration& c) { return mat_or_none(c.state()->rect.R_rect_right); })
        .def_property_readonly("_focal_canvas_px", [](const OpenCVFisheyeCalibration& c) { return c.state()->canvas.focal_canvas_px; })
        .def_property_readonly("_pc_grid_size", [](const OpenCVFisheyeCalibration& c) -> py::object {
            // The grid is fetched once into a local, so the size test and both numbers below come
            // from the same grid.
            const auto grid = c.point_cloud_grid();
            // An empty size gives None instead of a tuple. The explicit py::object gives both arms
            // of the conditional a common type.
            return grid.size ? py::object(py::make_tuple(grid.size->first, grid.size->second)) : py::none();
        })
        .def_property_readonly("_pc_uu", [](const OpenCVFisheyeCalibration& c) { return mat_or_none(c.point_cloud_grid().uu); })
        .def_property_readonly("_pc_vv", [](const OpenCVFisheyeCalibration& c) { return mat_or_none(c.point_cloud_grid().vv); })
        .def_property_readonly("_pc_zz", [](const OpenCVFisheyeCalibration& c) { return mat_or_none(c.point_cloud_grid().zz); });
    // Registration comes last, when all methods and properties are on the class, so
    // register_builtin_model receives it complete.
    m.attr("OpenCVFisheyeCalibration") =
        register_builtin_model(cls, zavo::calibration::kOpenCVFisheyeKind, OpenCVFisheyeCalibration::specs(), 2);
}
