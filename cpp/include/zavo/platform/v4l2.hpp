#pragma once
// V4L2 request numbers, the capability query and the control-id table.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zavo/platform/device_io.hpp"

namespace zavo::platform {

// Linux ioctl request number: direction in bits 30-31, size in 16-29, type in 8-15, number in
// 0-7. Nothing is masked: a value wider than its field spills into the next one.
constexpr std::uint64_t ioc(std::uint64_t direction, std::uint64_t type, std::uint64_t nr, std::uint64_t size) {
    return (direction << 30) | (size << 16) | (type << 8) | nr;
}

inline constexpr std::uint64_t IOC_NONE = 0;
inline constexpr std::uint64_t IOC_WRITE = 1;
inline constexpr std::uint64_t IOC_READ = 2;
inline constexpr std::uint64_t SIZE_QUERYCAP = 104;
inline constexpr std::uint64_t SIZE_CONTROL = 8;
inline constexpr std::uint64_t VIDIOC_QUERYCAP = ioc(IOC_READ, 'V', 0, SIZE_QUERYCAP);
inline constexpr std::uint64_t VIDIOC_G_CTRL = ioc(IOC_READ | IOC_WRITE, 'V', 27, SIZE_CONTROL);
inline constexpr std::uint64_t VIDIOC_S_CTRL = ioc(IOC_READ | IOC_WRITE, 'V', 28, SIZE_CONTROL);
inline constexpr std::uint32_t V4L2_CAP_VIDEO_CAPTURE = 1;

static_assert(VIDIOC_QUERYCAP == 0x80685600u);
static_assert(VIDIOC_G_CTRL == 0xC008561Bu);
static_assert(VIDIOC_S_CTRL == 0xC008561Cu);

struct Capability {
    std::string driver;
    std::string card;
    std::uint32_t capabilities = 0;  // device_caps when non-zero, else the device's capabilities
};

using CapabilityRecord = std::array<std::uint8_t, SIZE_QUERYCAP>;

// Decodes a filled struct v4l2_capability (little-endian words, whatever the host order).
Capability decode_capability(const CapabilityRecord& record);
// VIDIOC_QUERYCAP on an open descriptor; throws zavo::OSError when the ioctl fails.
Capability querycap(DeviceIo& io, int fd);

// Canonical control name -> V4L2 control id, in table order.
const std::vector<std::pair<std::string, std::uint32_t>>& canonical_to_v4l2_id();
std::optional<std::uint32_t> v4l2_control_id(std::string_view name);

// The 8-byte struct v4l2_control: id (u32 LE) then value (s32 LE).
std::array<std::uint8_t, SIZE_CONTROL> encode_control(std::uint32_t id, std::int32_t value);
std::int32_t control_value(const std::array<std::uint8_t, SIZE_CONTROL>& record);

}  // namespace zavo::platform
