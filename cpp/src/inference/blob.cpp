#include "zavo/inference/blob.hpp"

#include <opencv2/imgproc.hpp>

#include <string>
#include <vector>

#include "zavo/common/errors.hpp"

namespace zavo::inference {

BlobParams rgb_blob_params(const std::array<double, 4>& mean, const std::array<double, 4>& scale) {
    BlobParams p;
    p.scalefactor = cv::Scalar(scale[0], scale[1], scale[2], scale[3]);
    p.size = cv::Size(0, 0);
    p.mean = cv::Scalar(mean[0], mean[1], mean[2], mean[3]);
    p.swapRB = true;
    p.ddepth = CV_32F;
    return p;
}

cv::Mat blob_from_image(const cv::Mat& image, const BlobParams& params) {
    if (image.empty()) throw RuntimeError("blob_from_image: the image is empty");
    if (params.ddepth != CV_32F)
        throw ValueError("blob_from_image: only float32 blobs (ddepth CV_32F) are supported; got ddepth " +
                         std::to_string(params.ddepth));
    if (image.dims != 2 || image.channels() > 4)
        throw ValueError("blob_from_image: expected an HxW image of 1 to 4 channels");
    cv::Mat src = image;
    if (params.size.width > 0 && params.size.height > 0 && params.size != image.size())
        cv::resize(image, src, params.size, 0.0, 0.0, cv::INTER_LINEAR);
    const int channels = src.channels();
    int order[4] = {0, 1, 2, 3};
    if (params.swapRB && channels >= 3) std::swap(order[0], order[2]);
    float mean[4];
    float scale[4];
    for (int c = 0; c < 4; ++c) {
        mean[c] = static_cast<float>(params.mean[c]);
        scale[c] = static_cast<float>(params.scalefactor[c]);
    }
    const int shape[4] = {1, channels, src.rows, src.cols};
    cv::Mat blob(4, shape, CV_32F);
    std::vector<cv::Mat> planes(channels);
    for (int c = 0; c < channels; ++c) planes[order[c]] = cv::Mat(src.rows, src.cols, CV_32F, blob.ptr<float>(0, c));
    // Float conversion and the HWC -> CHW split (with the R/B swap) into the blob's own planes, then
    // (v - mean) * scale per plane: each step one vectorised OpenCV pass.
    thread_local cv::Mat as_float;  // reused from call to call on the calling thread
    if (channels == 1) {
        src.convertTo(planes[0], CV_32F);
    } else {
        src.convertTo(as_float, CV_32F);
        cv::split(as_float, planes);
    }
    for (int c = 0; c < channels; ++c) {
        if (scale[c] == 1.0f && mean[c] == 0.0f) continue;
        cv::Mat plane(src.rows, src.cols, CV_32F, blob.ptr<float>(0, c));
        plane.convertTo(plane, CV_32F, scale[c], -static_cast<double>(mean[c]) * scale[c]);
    }
    return blob;
}

}  // namespace zavo::inference
