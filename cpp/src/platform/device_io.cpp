/*
 * Puts the system calls for device nodes behind the DeviceIo interface and keeps one process-wide
 * instance that can be replaced. SystemDeviceIo reports failed calls as OSError and repeats open
 * and ioctl when a signal interrupts them. device_io() and set_device_io() share one slot under a
 * mutex and hand out shared pointers, so an instance that was replaced lives on while a caller
 * still holds it.
 */
#include "zavo/platform/device_io.hpp"

#include <fcntl.h>
#include <glob.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "zavo/common/errors.hpp"

namespace zavo::platform {

namespace {

[[noreturn]] void throw_errno(int err, const std::string& path = {}) {
    throw OSError(err, std::strerror(err), path);
}

// Allocated once and never freed, so it stays usable while other static objects are being
// destroyed.
std::mutex& io_mutex() {
    static auto* m = new std::mutex();
    return *m;
}

std::shared_ptr<DeviceIo>& io_slot() {
    static auto* slot = new std::shared_ptr<DeviceIo>(std::make_shared<SystemDeviceIo>());
    return *slot;
}

}  // namespace

SystemDeviceIo::SystemDeviceIo(std::string node_pattern, std::filesystem::path sysfs_root)
    : node_pattern_(std::move(node_pattern)), sysfs_root_(std::move(sysfs_root)) {}

// No match and a failed glob look the same to the caller: an empty list.
std::vector<std::string> SystemDeviceIo::list_nodes() {
    std::vector<std::string> out;
    glob_t found{};
    if (::glob(node_pattern_.c_str(), 0, nullptr, &found) == 0) {
        for (std::size_t i = 0; i < found.gl_pathc; ++i) out.emplace_back(found.gl_pathv[i]);
    }
    ::globfree(&found);
    return out;
}

int SystemDeviceIo::open(const std::string& path, int flags) {
    while (true) {
        // O_CLOEXEC keeps programs started by this process from inheriting the device and holding
        // it open.
        int fd = ::open(path.c_str(), flags | O_CLOEXEC);
        if (fd >= 0) return fd;
        if (errno != EINTR) throw_errno(errno, path);
    }
}

void SystemDeviceIo::ioctl(int fd, unsigned long request, void* arg) {
    while (true) {
        if (::ioctl(fd, request, arg) != -1) return;
        if (errno != EINTR) throw_errno(errno);
    }
}

void SystemDeviceIo::close(int fd) {
    // Linux releases the descriptor even when close reports EINTR: never retry.
    if (::close(fd) != 0 && errno != EINTR) throw_errno(errno);
}

std::shared_ptr<DeviceIo> device_io() {
    std::lock_guard<std::mutex> lock(io_mutex());
    return io_slot();
}

// Null installs a new SystemDeviceIo. The previous instance is returned, so a caller can put it
// back later.
std::shared_ptr<DeviceIo> set_device_io(std::shared_ptr<DeviceIo> io) {
    if (!io) io = std::make_shared<SystemDeviceIo>();
    std::lock_guard<std::mutex> lock(io_mutex());
    std::swap(io, io_slot());
    return io;
}

}  // namespace zavo::platform
