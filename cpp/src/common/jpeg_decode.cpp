/*
 * Decodes an image payload into an 8-bit BGR matrix, using libjpeg directly for JPEG data and
 * OpenCV for the rest. Fatal libjpeg errors jump back into run_decode, while warnings are counted
 * in the ErrorManager and logged once the decode is over. An empty matrix means that nothing could
 * be decoded.
 */
#include "zavo/common/jpeg_decode.hpp"

#include <csetjmp>
#include <cstdio>
#include <string>

#include <jpeglib.h>
#include <opencv2/imgcodecs.hpp>

#include "zavo/common/immortal.hpp"
#include "zavo/common/log.hpp"
#include "zavo/common/log_util.hpp"

namespace zavo {

namespace {

const log::Logger& jpeg_logger() {
    static const auto& logger = immortal(log::Logger("zavo_camera_sdk.jpeg"));
    return logger;
}

// pub has to stay the first member: libjpeg hands back a pointer to it, and the callbacks cast
// that pointer to the whole ErrorManager.
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    int warnings = 0;
    char first_warning[JMSG_LENGTH_MAX] = {0};
};

// Replaces libjpeg's default handler, which would exit the process; error_exit must not return,
// hence the jump.
[[noreturn]] void on_error(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1); }

// Level -1 is a warning about the data; trace messages (0 and above) are dropped.
void on_message(j_common_ptr cinfo, int level) {
    if (level >= 0) return;
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    // Only the first warning's text is kept; later ones just raise the count.
    if (err->warnings++ == 0) (*cinfo->err->format_message)(cinfo, err->first_warning);
}

enum class Outcome { Decoded, Failed, NotBgr };

// Only trivially destructible objects live in this frame, so a longjmp back into it skips no destructor;
// `out` belongs to the caller.
Outcome run_decode(jpeg_decompress_struct& cinfo, ErrorManager& err, const std::uint8_t* data, std::size_t size,
                   cv::Mat& out) {
    // setjmp returns 0 on the direct call and 1 when on_error jumps here, so it must run before
    // any libjpeg call that can fail.
    if (setjmp(err.jump)) return Outcome::Failed;
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, const_cast<unsigned char*>(data), static_cast<unsigned long>(size));
    jpeg_read_header(&cinfo, TRUE);
    // Other colour spaces, CMYK for instance, are handed to OpenCV by the caller. The check needs
    // the header to have been read.
    if (cinfo.jpeg_color_space != JCS_YCbCr && cinfo.jpeg_color_space != JCS_GRAYSCALE &&
        cinfo.jpeg_color_space != JCS_RGB)
        return Outcome::NotBgr;
    cinfo.out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(&cinfo);
    out.create(static_cast<int>(cinfo.output_height), static_cast<int>(cinfo.output_width), CV_8UC3);
    while (cinfo.output_scanline < cinfo.output_height) {
        // Each row is written straight into the matrix; jpeg_read_scanlines advances
        // output_scanline, which ends the loop.
        JSAMPROW row = out.ptr<unsigned char>(static_cast<int>(cinfo.output_scanline));
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    return Outcome::Decoded;
}

cv::Mat decode_other(const std::uint8_t* data, std::size_t size) {
    // Wraps the caller's bytes without copying them; the const_cast is only there because the Mat
    // constructor takes a mutable pointer.
    const cv::Mat encoded(1, static_cast<int>(size), CV_8UC1, const_cast<std::uint8_t*>(data));
    try {
        return cv::imdecode(encoded, cv::IMREAD_COLOR);
    } catch (const cv::Exception&) {
        return {};
    }
}

}  // namespace

cv::Mat decode_image_bgr(const std::uint8_t* data, std::size_t size) {
    if (!data || size == 0) return {};
    // FF D8 is the JPEG start marker and the next FF opens the following marker; anything else
    // goes to OpenCV.
    if (size < 3 || data[0] != 0xFF || data[1] != 0xD8 || data[2] != 0xFF) return decode_other(data, size);
    jpeg_decompress_struct cinfo;
    ErrorManager err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = on_error;
    err.pub.emit_message = on_message;
    cv::Mat out;
    const Outcome outcome = run_decode(cinfo, err, data, size, out);
    // Runs for all three outcomes, since run_decode leaves early on two of them without releasing
    // the decompressor.
    jpeg_destroy_decompress(&cinfo);
    // What libjpeg would have printed: its warnings about the data (a payload it cannot decode at
    // all comes back empty, and its caller reports that).
    if (err.warnings > 0) {
        long suppressed = 0;
        if (log::throttle().should_log("jpeg.corrupt", suppressed)) {
            std::string text = "JPEG payload of " + std::to_string(size) + " bytes decoded with " +
                               std::to_string(err.warnings) + " warning(s): " + err.first_warning;
            if (suppressed > 0) text += " (" + std::to_string(suppressed) + " similar suppressed)";
            jpeg_logger().warning("%s", text);
        }
    }
    switch (outcome) {
        case Outcome::Decoded: return out;
        case Outcome::Failed: return {};
        case Outcome::NotBgr: return decode_other(data, size);
    }
    return {};
}

}  // namespace zavo
