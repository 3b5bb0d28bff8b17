/*
 * Turns what a camera reports into values the rest of the program can use: a name and serial from
 * the USB product string, a fourcc from the stream's codec, a payload without trailing padding,
 * and valid UTF-8 from arbitrary bytes. The functions keep no state between calls and don't depend
 * on each other. Input that doesn't fit is answered with an empty optional, the unchanged size or
 * replacement characters, not with an exception of their own.
 */
#include "zavo/platform/backend.hpp"

#include <cctype>

#include "zavo/common/utf8.hpp"
#include "zavo/common/immortal.hpp"

namespace zavo::platform {

const std::vector<std::pair<std::string, std::string>>& fourcc_to_ffmpeg() {
    static const auto& table = immortal(std::vector<std::pair<std::string, std::string>>{
        {"MJPG", "mjpeg"},
        {"YUYV", "yuyv422"},
    });
    return table;
}

namespace {

constexpr const char* kBrand = "ZAVO";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The ASCII check comes first so that the locale can't let accented letters through. The unsigned
// cast is needed because isalnum() is undefined for negative char values.
bool is_serial_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x80 && std::isalnum(u) != 0) || c == '-' || c == '_';
}

}  // namespace

// The last word is the serial and all words before it form the name: "ZAVO Mini A-17" gives "ZAVO
// Mini" and "A-17". At least three words are required, so the brand is followed by a model word as
// well as a serial.
std::optional<ProductId> parse_zavo_iproduct(const std::string& iproduct) {
    std::vector<std::string> words;
    std::string word;
    for (char c : iproduct) {
        if (is_space(c)) {
            if (!word.empty()) words.push_back(std::move(word));
            // A moved-from string has an unspecified value, so it is cleared before the next word
            // is collected.
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    if (words.size() < 3 || words.front() != kBrand) return std::nullopt;
    const std::string& serial = words.back();
    for (char c : serial)
        if (!is_serial_char(c)) return std::nullopt;
    ProductId id;
    // Stops one short of the end to leave out the serial. Rejoining with single spaces also
    // collapses runs of whitespace from the input.
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        if (i) id.name += ' ';
        id.name += words[i];
    }
    id.serial = serial;
    return id;
}

// What the stream delivers wins over what was requested, and the codec name is tested before the
// pixel format. The request, in upper case, is only the fallback.
std::string detect_fourcc(const std::string& requested, const std::string& codec_name, const std::string& pix_fmt) {
    if (codec_name == "mjpeg") return "MJPG";
    if (pix_fmt == "yuyv422") return "YUYV";
    std::string out = requested;
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::size_t trimmed_payload_size(const std::uint8_t* data, std::size_t size, long long width, long long height) {
    if (width <= 0 || height <= 0) return size;
    // FF D8 is the JPEG start marker. Compressed frames vary in length, so the two-bytes-per-pixel
    // size doesn't apply to them.
    const bool jpeg = size >= 2 && data[0] == 0xFF && data[1] == 0xD8;
    if (jpeg) return size;
    // width x height x 2 may not fit 64 bits: compare without forming it when it exceeds the payload
    const auto w = static_cast<unsigned long long>(width), h = static_cast<unsigned long long>(height);
    // For 1280x720 and 1843712 bytes, 921856 / 720 gives 1280, so the test passes and the size is
    // cut to 1843200. With 1843198 bytes the quotient is 1279 and the short payload is returned as
    // it is.
    if (w > size / 2 / h) return size;
    const unsigned long long expected = w * h * 2ULL;
    return size > expected ? static_cast<std::size_t>(expected) : size;
}

std::string utf8_with_replacement(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // Lead byte: expected length and the allowed range of the first continuation byte.
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        // The narrowed ranges shut out overlong forms (after E0 and F0), surrogates (after ED) and
        // code points above U+10FFFF (after F4). C0, C1, F5 to FF and stray continuation bytes
        // match no branch and keep length 0.
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c == 0xE0) { len = 3; lo = 0xA0; }
        else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) len = 3;
        else if (c == 0xED) { len = 3; hi = 0x9F; }
        else if (c == 0xF0) { len = 4; lo = 0x90; }
        else if (c >= 0xF1 && c <= 0xF3) len = 4;
        else if (c == 0xF4) { len = 4; hi = 0x8F; }
        if (len == 0) {
            append_utf8(out, 0xFFFD);
            ++i;
            continue;
        }
        // Maximal valid prefix, as Python's errors="replace": one U+FFFD per broken prefix.
        std::size_t k = 1;
        while (k < len && i + k < n) {
            const unsigned char b = p[i + k];
            const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
            if (b < min || b > max) break;
            ++k;
        }
        if (k == len) {
            out.append(bytes, i, len);
        } else {
            append_utf8(out, 0xFFFD);
        }
        // k is at least 1, so the loop always advances. For E2 82 41 it is 2: one U+FFFD replaces
        // the broken prefix, and 41 is then read afresh as "A".
        i += k;
    }
    return out;
}

}  // namespace zavo::platform
