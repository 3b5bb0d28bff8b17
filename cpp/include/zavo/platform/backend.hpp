#pragma once
// Pieces of the platform-backend interface that do not depend on the system: the fourcc table,
// the product-string rule, the fourcc detection and the payload trim.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zavo::platform {

// Upper-case capture fourcc -> the "input_format" name of libav's V4L2 input, sorted by fourcc.
const std::vector<std::pair<std::string, std::string>>& fourcc_to_ffmpeg();

struct ProductId {
    std::string name;
    std::string serial;
};

// The kit's cameras name themselves in their USB product string as
//     "ZAVO <product words...> <serial>"
// (words separated by whitespace): the first word is exactly "ZAVO", at least one product word
// follows, and the serial is the last word, made of ASCII letters, digits, '-' and '_'. The name
// is "ZAVO" and the product words joined by single spaces. Anything else is not a kit camera.
std::optional<ProductId> parse_zavo_iproduct(const std::string& iproduct);

// The fourcc an opened stream really delivers: "MJPG" for the mjpeg codec, "YUYV" for raw
// yuyv422, otherwise the requested fourcc.
std::string detect_fourcc(const std::string& requested, const std::string& codec_name, const std::string& pix_fmt);

// The size of a captured payload after the trim: a raw (non-JPEG) payload longer than
// width x height x 2 is cut to exactly that; anything else keeps its size.
std::size_t trimmed_payload_size(const std::uint8_t* data, std::size_t size, long long width, long long height);

// Text decoded as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_with_replacement(const std::string& bytes);

}  // namespace zavo::platform
