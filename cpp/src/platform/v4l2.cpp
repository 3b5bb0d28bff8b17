/*
 * Translates between V4L2's binary records and plain values, and maps control names to V4L2 ids.
 * querycap() has the device fill a capability record and decodes it. For controls, a caller looks
 * up the id, packs it with encode_control(), runs the ioctl on that record and, after a read,
 * takes the result out with control_value(). Multi-byte fields are handled as little-endian, one
 * byte at a time, so the buffers need no special alignment.
 */
#include "zavo/platform/v4l2.hpp"

#include <algorithm>

#include "zavo/common/utf8.hpp"
#include "zavo/common/immortal.hpp"

namespace zavo::platform {

namespace {

// Each byte is widened before the shift; as a plain int, a top byte of 0x80 or more would be
// shifted into the sign bit.
std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// A NUL-padded ASCII field: trailing NULs dropped, inner ones kept, bytes >= 0x80 as U+FFFD.
std::string ascii_field(const std::uint8_t* p, std::size_t n) {
    while (n > 0 && p[n - 1] == 0) --n;
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] < 0x80) out += static_cast<char>(p[i]);
        else append_utf8(out, 0xFFFD);
    }
    return out;
}

}  // namespace

Capability decode_capability(const CapabilityRecord& record) {
    Capability cap;
    cap.driver = ascii_field(record.data(), 16);
    cap.card = ascii_field(record.data() + 16, 32);
    // The offset follows the struct layout: driver 16, card 32, bus info 32 and version 4 bytes
    // add up to 84.
    const std::uint32_t capabilities = le32(record.data() + 84);
    const std::uint32_t device_caps = le32(record.data() + 88);
    // device_caps describes the opened node, while capabilities covers the whole physical device.
    // It is 0 when the driver doesn't fill it in, and then the wider set is used.
    cap.capabilities = device_caps != 0 ? device_caps : capabilities;
    return cap;
}

// An error from the ioctl passes straight to the caller, so a returned Capability always comes
// from a call that succeeded.
Capability querycap(DeviceIo& io, int fd) {
    CapabilityRecord record{};
    io.ioctl(fd, VIDIOC_QUERYCAP, record.data());
    return decode_capability(record);
}

const std::vector<std::pair<std::string, std::uint32_t>>& canonical_to_v4l2_id() {
    static const auto& table = immortal(std::vector<std::pair<std::string, std::uint32_t>>{
        {"brightness", 0x00980900},           {"contrast", 0x00980901},
        {"saturation", 0x00980902},           {"hue", 0x00980903},
        {"gain", 0x00980913},                 {"auto_exposure", 0x009A0901},
        {"exposure", 0x009A0902},             {"gamma", 0x00980910},
        {"white_balance_auto", 0x0098090C},   {"white_balance", 0x0098091A},
        {"power_line_frequency", 0x00980918}, {"sharpness", 0x0098091B},
        {"backlight_compensation", 0x0098091C},
    });
    return table;
}

// Exact, case-sensitive match; a name outside the table gives an empty optional.
std::optional<std::uint32_t> v4l2_control_id(std::string_view name) {
    for (const auto& [key, id] : canonical_to_v4l2_id())
        if (key == name) return id;
    return std::nullopt;
}

// Id first, then value, lowest byte first: brightness with -1 becomes 00 09 98 00 FF FF FF FF.
std::array<std::uint8_t, SIZE_CONTROL> encode_control(std::uint32_t id, std::int32_t value) {
    std::array<std::uint8_t, SIZE_CONTROL> out{};
    const auto v = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<std::uint8_t>(id >> (8 * i));
        out[4 + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    return out;
}

// Reads the second half of the record and restores the sign, so FF FF FF FF gives -1 again.
std::int32_t control_value(const std::array<std::uint8_t, SIZE_CONTROL>& record) {
    return static_cast<std::int32_t>(le32(record.data() + 4));
}

}  // namespace zavo::platform
