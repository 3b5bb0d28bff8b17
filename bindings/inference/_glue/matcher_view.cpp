/*
 * Shows Python the parameters of a backend's OpenCV stereo matcher through getters without
 * setters. bind_matcher_views registers one small holder class for each supported matcher kind,
 * and matcher_view wraps the backend's matcher in the holder that fits. The registration must come
 * first, or the cast in matcher_view fails.
 */
#include "inference/_glue/matcher_view.hpp"

#include <opencv2/calib3d.hpp>

namespace zavo::pyglue::inference {

namespace {

// Read-only views of the current OpenCV matcher, with OpenCV's getter names.
struct SgbmMatcherView {
    // Shared ownership: the view keeps this matcher alive even if the backend lets go of it, and
    // the getters read it afresh on each call.
    cv::Ptr<cv::StereoSGBM> matcher;
};
struct BmMatcherView {
    cv::Ptr<cv::StereoBM> matcher;
};

// View cannot be deduced and is named by the caller. A template is needed because getPreFilterCap
// and getUniquenessRatio are declared separately in StereoBM and StereoSGBM, not in their common
// base StereoMatcher.
template <class View, class Class>
void bind_common_getters(Class& cls) {
    cls.def("getMinDisparity", [](const View& v) { return v.matcher->getMinDisparity(); })
        .def("getNumDisparities", [](const View& v) { return v.matcher->getNumDisparities(); })
        .def("getBlockSize", [](const View& v) { return v.matcher->getBlockSize(); })
        .def("getDisp12MaxDiff", [](const View& v) { return v.matcher->getDisp12MaxDiff(); })
        .def("getSpeckleWindowSize", [](const View& v) { return v.matcher->getSpeckleWindowSize(); })
        .def("getSpeckleRange", [](const View& v) { return v.matcher->getSpeckleRange(); })
        .def("getPreFilterCap", [](const View& v) { return v.matcher->getPreFilterCap(); })
        .def("getUniquenessRatio", [](const View& v) { return v.matcher->getUniquenessRatio(); });
}

}  // namespace

void bind_matcher_views(py::module_& m) {
    // No constructor is bound, so Python code cannot create a view itself.
    py::class_<SgbmMatcherView> sgbm(m, "_StereoSGBMView", "The parameters of a backend's current SGBM matcher.");
    bind_common_getters<SgbmMatcherView>(sgbm);
    sgbm.def("getP1", [](const SgbmMatcherView& v) { return v.matcher->getP1(); })
        .def("getP2", [](const SgbmMatcherView& v) { return v.matcher->getP2(); })
        .def("getMode", [](const SgbmMatcherView& v) { return v.matcher->getMode(); });
    py::class_<BmMatcherView> bm(m, "_StereoBMView", "The parameters of a backend's current block matcher.");
    bind_common_getters<BmMatcherView>(bm);
    bm.def("getPreFilterType", [](const BmMatcherView& v) { return v.matcher->getPreFilterType(); })
        .def("getPreFilterSize", [](const BmMatcherView& v) { return v.matcher->getPreFilterSize(); })
        .def("getTextureThreshold", [](const BmMatcherView& v) { return v.matcher->getTextureThreshold(); });
}

py::object matcher_view(const zavo::inference::ClassicStereoInferenceBase& backend) {
    cv::Ptr<cv::StereoMatcher> current = backend.matcher();
    // dynamicCast gives an empty pointer for another type and for an empty `current`, so a backend
    // without a matcher falls through to None.
    if (auto sgbm = current.dynamicCast<cv::StereoSGBM>()) return py::cast(SgbmMatcherView{sgbm});
    if (auto bm = current.dynamicCast<cv::StereoBM>()) return py::cast(BmMatcherView{bm});
    return py::none();
}

}  // namespace zavo::pyglue::inference
