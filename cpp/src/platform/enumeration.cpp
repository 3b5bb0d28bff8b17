/*
 * Finds the connected cameras among the video device nodes and remembers the serials of the last
 * scan. list_cameras() opens each node, asks for its capabilities, closes it, and then reads the
 * USB product string from sysfs and lets the given parser accept or reject it. A node that fails a
 * step is skipped, so one bad device doesn't end the scan. The remembered serials, guarded by
 * scan_mutex(), decide whether a result is logged as a change and are what last_scan_serials()
 * returns.
 */
#include "zavo/platform/enumeration.hpp"

#include <fcntl.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <system_error>

#include "zavo/common/errors.hpp"
#include "zavo/common/log_util.hpp"
#include "zavo/common/repr.hpp"
#include "zavo/platform/backend.hpp"
#include "zavo/platform/v4l2.hpp"
#include "zavo/common/immortal.hpp"

namespace zavo::platform {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxSysfsNodes = 8;

std::mutex& scan_mutex() {
    static auto* m = new std::mutex();
    return *m;
}

// Empty until the first scan has finished, which is different from a scan that found no cameras
// and stored an empty list.
std::optional<std::vector<std::string>>& scan_serials() {
    static auto* serials = new std::optional<std::vector<std::string>>();
    return *serials;
}

// The error_code overload makes a path that can't be examined count as "not a file" instead of
// throwing.
bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

std::string strip(const std::string& text) {
    const char* ws = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(ws);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(ws) - first + 1);
}

// Closes a descriptor at the end of its scope, whatever happens between.
struct FdGuard {
    // The guard holds references, so the DeviceIo and the path must outlive it.
    DeviceIo& io;
    int fd;
    const std::string& path;
    ~FdGuard() {
        try {
            io.close(fd);
        } catch (const std::exception&) {  // an OSError: enumeration goes on
            linux_logger().exception(log::DEBUG, std::current_exception(), "cannot close %s during enumeration", path);
        }
    }
};

}  // namespace

const log::Logger& linux_logger() {
    static const auto& logger = immortal(log::Logger("zavo_camera_sdk.platform.linux"));
    return logger;
}

// Starts at the node's sysfs device entry and climbs until a directory holds idVendor, which marks
// the USB device itself. A failure on the way gives an empty optional; an empty product file gives
// an empty string.
std::optional<std::string> read_usb_iproduct(const DeviceIo& io, const std::string& dev_path) {
    const std::string node = fs::path(dev_path).filename().string();
    const fs::path link = io.sysfs_root() / "class" / "video4linux" / node / "device";
    std::error_code ec;
    if (!fs::exists(link, ec)) return std::nullopt;
    fs::path current = link;
    // The link is resolved first because parent_path() only edits text: without this the climb
    // would go up through /sys/class instead of the real device tree.
    if (fs::is_symlink(link, ec)) {
        current = fs::weakly_canonical(link, ec);
        if (ec) return std::nullopt;
    }
    // The entry usually points at a USB interface such as 1-2:1.0, which has no idVendor; its
    // parent 1-2 has one. The limit bounds the climb for devices that aren't on USB.
    for (int i = 0; i < kMaxSysfsNodes; ++i) {
        if (is_regular(current / "idVendor")) {
            const fs::path product = current / "product";
            // The search ends at the first idVendor even without a product name. Climbing on would
            // reach the hub and return its name instead.
            if (!is_regular(product)) return std::nullopt;
            std::ifstream in(product, std::ios::binary);
            if (!in) return std::nullopt;
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (in.bad()) return std::nullopt;
            return strip(utf8_with_replacement(bytes));
        }
        const fs::path parent = current.parent_path();
        if (parent == current || parent.empty()) return std::nullopt;
        current = parent;
    }
    return std::nullopt;
}

// Results come in path order. The parser sees only the product strings of nodes that can capture
// video.
std::vector<VideoDevice> list_cameras(DeviceIo& io, const ProductParser& parse) {
    const auto& logger = linux_logger();
    std::vector<VideoDevice> found;
    std::vector<std::string> raw_names;
    std::vector<std::string> paths = io.list_nodes();
    std::sort(paths.begin(), paths.end());  // byte order: /dev/video10 before /dev/video2

    for (const auto& path : paths) {
        int fd = -1;
        try {
            fd = io.open(path, O_RDWR | O_NONBLOCK);
        } catch (const OSError&) {
            logger.exception(log::DEBUG, std::current_exception(), "cannot open %s during enumeration", path);
            continue;
        }
        std::uint32_t caps = 0;
        {
            // The inner scope closes the descriptor on the `continue` path too, and before the
            // sysfs lookup, so the device isn't held longer than the query needs.
            FdGuard guard{io, fd, path};
            try {
                caps = querycap(io, fd).capabilities;
            } catch (const OSError&) {
                logger.exception(log::DEBUG, std::current_exception(), "VIDIOC_QUERYCAP failed for %s — skipped", path);
                continue;
            }
        }
        // One camera can expose several nodes, for example one for metadata; those without the
        // capture flag are dropped here.
        if ((caps & V4L2_CAP_VIDEO_CAPTURE) == 0) continue;
        auto product = read_usb_iproduct(io, path);
        if (!product) continue;
        // Recorded before parsing, so that the message below can name devices the parser turned
        // down.
        raw_names.push_back(*product);
        auto id = parse(*product);
        if (!id) continue;
        found.push_back(VideoDevice{path, id->first, id->second});
    }

    if (found.empty() && !raw_names.empty()) {
        std::vector<std::string> sorted_names = raw_names;
        std::sort(sorted_names.begin(), sorted_names.end());
        // The key uses sorted names so that the same set of devices found in another order gives
        // the same key, while the message keeps the scan order.
        log::log_once(logger, "linux.scan.nomatch." + py_repr_str_list(sorted_names),
                      "hardware-scan: 0 ZAVO cameras among %d V4L2 capture device(s): %s — these iProduct names "
                      "don't match the ZAVO filter",
                      {log::arg(raw_names.size()), log::arg(py_repr_str_list(raw_names))});
    }

    std::vector<std::string> serials;
    serials.reserve(found.size());
    for (const auto& d : found) serials.push_back(d.serial);
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(scan_mutex());
        // The first scan counts as a change even with no cameras. The comparison respects order,
        // so two cameras that swap paths also count as one.
        if (!scan_serials() || *scan_serials() != serials) {
            scan_serials() = serials;
            changed = true;
        }
    }
    // Logging waits until the mutex is released; the flag carries the decision out of the lock.
    if (changed) {
        log::log_step(logger, "hardware-scan", {},
                      {{"n_devices", log::arg(found.size())},
                       {"serials", log::arg(py_repr_str_list(serials))},
                       {"raw_seen", log::arg(raw_names.size())}});
    } else {
        logger.debug("hardware-scan unchanged: n_devices=%d", found.size());
    }
    return found;
}

// Returns a copy made under the lock, so a later scan can't alter what the caller holds.
std::optional<std::vector<std::string>> last_scan_serials() {
    std::lock_guard<std::mutex> lock(scan_mutex());
    return scan_serials();
}

}  // namespace zavo::platform
