#pragma once
// Camera-control handles: the interface, and the V4L2 handle on a second descriptor of the node.
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "zavo/common/log.hpp"
#include "zavo/platform/device_io.hpp"

namespace zavo::platform {

// A handle reads and writes controls by canonical name. The defaults offer no control.
class CameraControls {
public:
    virtual ~CameraControls() = default;
    virtual std::optional<double> get(const std::string& name);
    virtual bool set(const std::string& name, double value);
    virtual void close();
};

class V4l2CameraControls : public CameraControls {
public:
    // Opens `os_id` read-write and blocking; throws zavo::OSError when it cannot.
    V4l2CameraControls(std::string os_id, std::shared_ptr<DeviceIo> io = device_io());
    ~V4l2CameraControls() override;

    std::optional<double> get(const std::string& name) override;
    // Truncates toward zero; throws ValueError for NaN and OverflowError-like ValueError for values
    // outside the 32-bit range.
    bool set(const std::string& name, double value) override;
    // Writes `wire` to the device; `shown` is the value as the caller gave it, for the log.
    bool set_wire(const std::string& name, std::int32_t wire, const log::Arg& shown);
    void close() override;

    int fd() const;
    const std::string& os_id() const { return os_id_; }

private:
    // One ioctl on the open descriptor: false when it is closed; an OSError is kept in `failure`.
    bool ioctl_open(unsigned long request, void* arg, std::exception_ptr& failure);

    std::string os_id_;
    std::shared_ptr<DeviceIo> io_;
    // Shared for each ioctl, exclusive for close: an ioctl never runs on a closed (and possibly
    // reused) descriptor.
    mutable std::shared_mutex fd_mutex_;
    int fd_ = -1;
};

}  // namespace zavo::platform
