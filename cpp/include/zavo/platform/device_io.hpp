#pragma once
// The operating-system calls the Linux backend makes on device nodes and sysfs. The system
// implementation is the default; tests install a scripted one, or point the system one at a
// device pattern and a sysfs tree of their own.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace zavo::platform {

class DeviceIo {
public:
    virtual ~DeviceIo() = default;
    // Paths of the V4L2 device nodes, in no particular order.
    virtual std::vector<std::string> list_nodes() = 0;
    // Each call throws zavo::OSError (with errno and path) on failure.
    virtual int open(const std::string& path, int flags) = 0;
    virtual void ioctl(int fd, unsigned long request, void* arg) = 0;
    virtual void close(int fd) = 0;
    // Root of the sysfs tree ("/sys").
    virtual std::filesystem::path sysfs_root() const = 0;
};

class SystemDeviceIo final : public DeviceIo {
public:
    explicit SystemDeviceIo(std::string node_pattern = "/dev/video*", std::filesystem::path sysfs_root = "/sys");
    std::vector<std::string> list_nodes() override;
    int open(const std::string& path, int flags) override;
    void ioctl(int fd, unsigned long request, void* arg) override;
    void close(int fd) override;
    std::filesystem::path sysfs_root() const override { return sysfs_root_; }
    const std::string& node_pattern() const { return node_pattern_; }

private:
    std::string node_pattern_;
    std::filesystem::path sysfs_root_;
};

// The process-wide device IO (a SystemDeviceIo until replaced).
std::shared_ptr<DeviceIo> device_io();
// Installs `io` and returns the previous one; null restores the system default.
std::shared_ptr<DeviceIo> set_device_io(std::shared_ptr<DeviceIo> io);

}  // namespace zavo::platform
