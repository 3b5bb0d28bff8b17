#include "zavo/inference/blob.hpp"

#include <opencv2/imgproc.hpp>

#include <string>

#include "zavo/common/errors.hpp"

namespace zavo::inference {

namespace {

template <class T>
void planarise(const cv::Mat& src, cv::Mat& blob, const int (&order)[4], const float (&mean)[4],
               const float (&scale)[4]) {
    const int channels = src.channels();
    const int rows = src.rows;
    const int cols = src.cols;
    float* planes[4] = {};
    for (int c = 0; c < channels; ++c) planes[c] = blob.ptr<float>(0, c);
    for (int y = 0; y < rows; ++y) {
        const T* p = src.ptr<T>(y);
        const std::size_t offset = static_cast<std::size_t>(y) * cols;
        if (channels == 3) {
            float* o0 = planes[0] + offset;
            float* o1 = planes[1] + offset;
            float* o2 = planes[2] + offset;
            const int i0 = order[0], i1 = order[1], i2 = order[2];
            for (int x = 0; x < cols; ++x, p += 3) {
                o0[x] = (static_cast<float>(p[i0]) - mean[0]) * scale[0];
                o1[x] = (static_cast<float>(p[i1]) - mean[1]) * scale[1];
                o2[x] = (static_cast<float>(p[i2]) - mean[2]) * scale[2];
            }
        } else {
            for (int x = 0; x < cols; ++x, p += channels)
                for (int c = 0; c < channels; ++c)
                    planes[c][offset + x] = (static_cast<float>(p[order[c]]) - mean[c]) * scale[c];
        }
    }
}

}  // namespace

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
    switch (src.depth()) {
        case CV_8U: planarise<std::uint8_t>(src, blob, order, mean, scale); break;
        case CV_32F: planarise<float>(src, blob, order, mean, scale); break;
        default: {
            cv::Mat as_float;
            src.convertTo(as_float, CV_32F);
            planarise<float>(as_float, blob, order, mean, scale);
        }
    }
    return blob;
}

}  // namespace zavo::inference
