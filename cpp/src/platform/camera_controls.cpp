/*
 * Reads and writes camera controls by name through a V4L2 descriptor that stays open from
 * construction until close(). The base class is the fallback that supports no control. In the V4L2
 * class, get() and set() look up the control id, pack a record and pass it to ioctl_open(), which
 * shares fd_mutex_ with other calls, while close() takes it exclusively. Device errors are carried
 * out of the lock as exception pointers, logged there, and reported to the caller as an empty
 * value or false.
 */
#include "zavo/platform/camera_controls.hpp"

#include <fcntl.h>

#include <cmath>
#include <limits>
#include <mutex>

#include "zavo/common/errors.hpp"
#include "zavo/common/log_util.hpp"
#include "zavo/platform/enumeration.hpp"
#include "zavo/platform/v4l2.hpp"

namespace zavo::platform {

std::optional<double> CameraControls::get(const std::string&) { return std::nullopt; }
bool CameraControls::set(const std::string&, double) { return false; }
void CameraControls::close() {}

V4l2CameraControls::V4l2CameraControls(std::string os_id, std::shared_ptr<DeviceIo> io)
    : os_id_(std::move(os_id)), io_(std::move(io)) {
    // An error from open leaves the constructor, so no object exists without having had a
    // descriptor.
    fd_ = io_->open(os_id_, O_RDWR);
}

// A handle dropped without close() still gives its descriptor back.
V4l2CameraControls::~V4l2CameraControls() { V4l2CameraControls::close(); }

int V4l2CameraControls::fd() const {
    std::shared_lock lock(fd_mutex_);
    return fd_;
}

// Two results are kept apart: false means the controls are closed and nothing was sent, while true
// with `failure` set means the device refused the request.
bool V4l2CameraControls::ioctl_open(unsigned long request, void* arg, std::exception_ptr& failure) {
    // The shared lock is held through the ioctl. Otherwise close() could release the descriptor
    // midway and the system could give its number to another file.
    std::shared_lock lock(fd_mutex_);
    if (fd_ < 0) return false;
    try {
        io_->ioctl(fd_, request, arg);
    } catch (const OSError&) {
        failure = std::current_exception();
    }
    return true;
}

std::optional<double> V4l2CameraControls::get(const std::string& name) {
    const auto id = v4l2_control_id(name);
    if (!id) return std::nullopt;
    // The 0 only fills the value field; the driver writes the current value over it.
    auto record = encode_control(*id, 0);
    std::exception_ptr failure;
    if (!ioctl_open(VIDIOC_G_CTRL, record.data(), failure)) return std::nullopt;
    if (failure) {
        log::throttle().log_exception(linux_logger(), "v4l2.get." + name, failure,
                                      "VIDIOC_G_CTRL(%s) failed on %s — control reads as unavailable",
                                      {log::arg(name), log::arg(os_id_)}, log::WARNING);
        return std::nullopt;
    }
    return static_cast<double>(control_value(record));
}

bool V4l2CameraControls::set(const std::string& name, double value) {
    // The value is checked before the name, so NaN, infinity or an out-of-range number throws even
    // for an unknown control or after close().
    if (std::isnan(value)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(value)) throw ValueError("cannot convert float infinity to integer");
    // Truncation goes towards zero and comes before the range check: -0.5 becomes 0, and
    // 2147483647.9 still passes as 2147483647.
    const double truncated = std::trunc(value);
    if (truncated < static_cast<double>(std::numeric_limits<std::int32_t>::min()) ||
        truncated > static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        throw ValueError("'i' format requires -2147483648 <= number <= 2147483647");
    return set_wire(name, static_cast<std::int32_t>(truncated), log::arg(value));
}

// `shown` is the number the caller gave, used only in the log, so a failed write of 1.7 is logged
// as such although 1 went to the device.
bool V4l2CameraControls::set_wire(const std::string& name, std::int32_t wire, const log::Arg& shown) {
    const auto id = v4l2_control_id(name);
    if (!id) return false;
    auto record = encode_control(*id, wire);
    std::exception_ptr failure;
    if (!ioctl_open(VIDIOC_S_CTRL, record.data(), failure)) return false;
    if (failure) {
        log::throttle().log_exception(linux_logger(), "v4l2.set." + name, failure,
                                      "VIDIOC_S_CTRL(%s=%s) failed on %s — control write dropped",
                                      {log::arg(name), shown, log::arg(os_id_)}, log::WARNING);
        return false;
    }
    return true;
}

void V4l2CameraControls::close() {
    std::exception_ptr failure;
    {
        std::unique_lock lock(fd_mutex_);
        if (fd_ < 0) return;
        try {
            io_->close(fd_);
        } catch (const std::exception&) {  // an OSError; logged once the lock is released
            failure = std::current_exception();
        }
        // Cleared even when the close failed, so a later close(), including the destructor's,
        // doesn't release the same number twice.
        fd_ = -1;
    }
    if (failure) linux_logger().exception(log::DEBUG, failure, "control fd close failed for %s", os_id_);
}

}  // namespace zavo::platform
