/*
 * Provides the fallback behaviour of a frame source: operations without a usable default throw an
 * error naming the concrete type, while decoding and timestamp conversion are built on other
 * members. Decoding takes the frame size from the last known camera info, converts YUYV directly
 * and passes other formats to the image decoder.
 */
#include "zavo/sources/frame_source.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "zavo/common/jpeg_decode.hpp"
#include "zavo/common/errors.hpp"

namespace zavo::sources {

namespace {

// Being noreturn lets the non-void members below end in this call without a return statement.
[[noreturn]] void missing(const FrameSource& source, const char* member) {
    throw NotImplementedError(source.type_name() + " does not implement " + member);
}

}  // namespace

cv::Mat decode_payload_to_bgr(const std::string& fourcc, const RawFrame& raw, int width, int height) {
    if (!raw.payload || raw.payload->size() == 0) return {};
    if (fourcc == "YUYV") {
        if (width <= 0 || height <= 0) return {};
        // YUYV takes two bytes per pixel, so 640x480 needs exactly 614400. The exact match matters
        // because the Mat below wraps the payload and would read past a shorter one.
        const std::size_t expected = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 2;
        if (raw.payload->size() != expected) return {};
        // No copy is made; the const_cast holds because the conversion only reads, and the
        // returned image owns its own pixels.
        const cv::Mat packed(height, width, CV_8UC2, const_cast<std::uint8_t*>(raw.payload->data()));
        cv::Mat bgr;
        try {
            cv::cvtColor(packed, bgr, cv::COLOR_YUV2BGR_YUYV);
        } catch (const cv::Exception&) {
            return {};  // a size the conversion refuses (odd width)
        }
        return bgr;
    }
    return decode_image_bgr(raw.payload->data(), raw.payload->size());
}

CameraInfo FrameSource::open() { missing(*this, "open()"); }
void FrameSource::close() { missing(*this, "close()"); }
RawFramePtr FrameSource::grab(double) { missing(*this, "grab()"); }

cv::Mat FrameSource::decode_to_bgr(const RawFrame& raw) {
    const auto info = last_info();
    // Without camera info the size is 0x0: YUYV then yields an empty image, while other formats
    // ignore the size.
    return decode_payload_to_bgr(fourcc(), raw, info ? info->width : 0, info ? info->height : 0);
}

bool FrameSource::is_live() const { missing(*this, "is_live"); }
std::optional<std::string> FrameSource::mode_slug() const { missing(*this, "mode_slug"); }
void FrameSource::pause() { throw RuntimeError(type_name() + " is not pausable"); }
void FrameSource::resume() { throw RuntimeError(type_name() + " is not pausable"); }
bool FrameSource::is_seekable() const { missing(*this, "is_seekable"); }
void FrameSource::seek_relative_us(double) { missing(*this, "seek_relative_us()"); }
void FrameSource::step_one_forward() { missing(*this, "step_one_forward()"); }
void FrameSource::step_one_backward() { missing(*this, "step_one_backward()"); }
std::optional<std::int64_t> FrameSource::duration_us() const { missing(*this, "duration_us"); }
std::optional<std::int64_t> FrameSource::t0_monotonic_ns() const { missing(*this, "t0_monotonic_ns"); }

std::optional<std::int64_t> FrameSource::pts_to_monotonic_ns(std::int64_t pts_us) const {
    const auto t0 = t0_monotonic_ns();
    if (!t0) return std::nullopt;
    // Microseconds become nanoseconds: an origin of 5000000000 and a pts of 2500 give 5002500000.
    return *t0 + pts_us * 1000;
}

std::optional<std::int64_t> FrameSource::pts_to_utc_ns(std::int64_t pts_us) const {
    const auto t0 = t0_utc_ns();
    // An unknown origin gives no value, so callers must check before using the result.
    if (!t0) return std::nullopt;
    return *t0 + pts_us * 1000;
}

CalibrationPtr FrameSource::base_calibration() const { missing(*this, "base_calibration"); }
CalibrationPtr FrameSource::active_calibration() const { missing(*this, "active_calibration"); }

}  // namespace zavo::sources
