#pragma once
// Enumeration of the kit's cameras among the V4L2 capture nodes, by USB product string.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zavo/common/log.hpp"
#include "zavo/platform/device_io.hpp"

namespace zavo::platform {

struct VideoDevice {
    std::string os_id;
    std::string name;
    std::string serial;
};

// Decides whether a product string names a kit camera: (name, serial) or nothing.
using ProductParser = std::function<std::optional<std::pair<std::string, std::string>>(const std::string&)>;

const log::Logger& linux_logger();  // "zavo_camera_sdk.platform.linux"

// The USB product string above a V4L2 node (/dev/videoN), found by walking up at most 8 sysfs
// nodes from /sys/class/video4linux/videoN/device to the first one holding idVendor. Nothing
// when the node is not on a USB bus, sysfs lacks it or the product cannot be read. Bytes that
// are not UTF-8 are read as U+FFFD.
std::optional<std::string> read_usb_iproduct(const DeviceIo& io, const std::string& dev_path);

// One scan: the recognised capture nodes in path order (sorted by code point). Logs a one-time
// warning per set of unrecognised product strings, and the step "hardware-scan" whenever the
// serial list differs from the last one reported.
std::vector<VideoDevice> list_cameras(DeviceIo& io, const ProductParser& parse);

// Serials of the last scan that changed them; nothing before the first scan.
std::optional<std::vector<std::string>> last_scan_serials();

}  // namespace zavo::platform
