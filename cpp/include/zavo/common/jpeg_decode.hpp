#pragma once
// JPEG payloads to BGR images through libjpeg, with its warnings ("Corrupt JPEG data: ...") sent to
// the kit's logger "zavo_camera_sdk.jpeg" (throttled) instead of libjpeg's own print to stderr.
#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>

namespace zavo {

// The BGR image of an encoded image, or an empty Mat when it cannot be decoded. A JPEG is decoded
// here; anything else, and a JPEG whose colour space libjpeg cannot turn into BGR, by cv::imdecode.
cv::Mat decode_image_bgr(const std::uint8_t* data, std::size_t size);

}  // namespace zavo
