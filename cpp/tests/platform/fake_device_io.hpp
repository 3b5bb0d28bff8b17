/*
 * Answers device calls from memory so that platform code runs without a camera. Tests fill `nodes`
 * by path; open() ties a new number to a path, and ioctl() finds the node through it, so a later
 * change to a node also affects descriptors already open. Errno fields that are not zero turn into
 * OSError. The methods share one mutex, but the public containers are read without it, so touch
 * them while no other thread uses the fake.
 */
#pragma once
// A scripted device IO: nodes with canned capability records and control values, a sysfs root
// that the test builds, and a log of every call.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zavo/common/errors.hpp"
#include "zavo/platform/device_io.hpp"
#include "zavo/platform/v4l2.hpp"

namespace zavo::platform::testing {

struct FakeNode {
    int open_errno = 0;
    int querycap_errno = 0;
    CapabilityRecord capability{};
    std::map<std::uint32_t, std::int32_t> controls;  // readable and writable ids
    int control_errno = 0;                            // every control ioctl fails with it
};

// Builds the raw querycap record: driver at byte 0, card at 16, and the two capability words at 84
// and 88, lowest byte first. So 0x84A00001 becomes 01 00 A0 84. Longer names are cut, and one that
// fills its field has no terminating zero.
inline CapabilityRecord capability_record(const std::string& driver, const std::string& card, std::uint32_t caps,
                                          std::uint32_t device_caps) {
    CapabilityRecord r{};
    std::memcpy(r.data(), driver.data(), std::min<std::size_t>(driver.size(), 16));
    std::memcpy(r.data() + 16, card.data(), std::min<std::size_t>(card.size(), 32));
    for (int i = 0; i < 4; ++i) {
        r[84 + i] = static_cast<std::uint8_t>(caps >> (8 * i));
        r[88 + i] = static_cast<std::uint8_t>(device_caps >> (8 * i));
    }
    return r;
}

class FakeDeviceIo final : public DeviceIo {
public:
    explicit FakeDeviceIo(std::filesystem::path root = "/nonexistent-sysfs") : root_(std::move(root)) {}

    std::map<std::string, FakeNode> nodes;
    int close_errno = 0;

    std::vector<std::string> list_nodes() override {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) out.push_back(it->first);  // unsorted on purpose
        return out;
    }

    // A failed open hands out no number and is not logged in `opens`. Numbers are not reused, so a
    // stale descriptor cannot reach another node.
    int open(const std::string& path, int flags) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = nodes.find(path);
        if (it == nodes.end()) throw OSError(ENOENT, "No such file or directory", path);
        if (it->second.open_errno) throw OSError(it->second.open_errno, std::strerror(it->second.open_errno), path);
        const int fd = next_fd_++;
        open_fds_[fd] = path;
        opens.push_back({path, flags});
        return fd;
    }

    void ioctl(int fd, unsigned long request, void* arg) override {
        std::unique_lock<std::mutex> lock(mutex_);
        auto fit = open_fds_.find(fd);
        if (fit == open_fds_.end()) {
            // Counted as well as thrown, because a caller may catch the error and hide it from the
            // test.
            ++ioctls_on_closed_fd;
            throw OSError(EBADF, "Bad file descriptor");
        }
        FakeNode& node = nodes.at(fit->second);
        auto* bytes = static_cast<std::uint8_t*>(arg);
        if (request == VIDIOC_QUERYCAP) {
            if (node.querycap_errno) throw OSError(node.querycap_errno, std::strerror(node.querycap_errno));
            std::memcpy(bytes, node.capability.data(), node.capability.size());
            return;
        }
        std::array<std::uint8_t, SIZE_CONTROL> record{};
        std::memcpy(record.data(), bytes, record.size());
        // Logged before the errors below, so failed control calls appear too; capability queries
        // returned earlier and do not.
        control_calls.push_back({request, record});
        if (node.control_errno) throw OSError(node.control_errno, std::strerror(node.control_errno));
        // The id is stored lowest byte first: 13 09 98 00 gives 0x00980913.
        const std::uint32_t id = record[0] | (record[1] << 8) | (record[2] << 16) | (static_cast<std::uint32_t>(record[3]) << 24);
        auto cit = node.controls.find(id);
        if (cit == node.controls.end()) throw OSError(EINVAL, "Invalid argument");
        if (request == VIDIOC_G_CTRL) {
            auto filled = encode_control(id, cit->second);
            std::memcpy(bytes, filled.data(), filled.size());
        } else if (request == VIDIOC_S_CTRL) {
            cit->second = control_value(record);
        } else {
            throw OSError(ENOTTY, "Inappropriate ioctl for device");
        }
    }

    void close(int fd) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // The descriptor is gone even when close_errno makes the call fail, so open_count() still
        // reaches zero.
        if (open_fds_.erase(fd) == 0) throw OSError(EBADF, "Bad file descriptor");
        if (close_errno) throw OSError(close_errno, std::strerror(close_errno));
    }

    std::filesystem::path sysfs_root() const override { return root_; }

    std::size_t open_count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return open_fds_.size();
    }

    struct Open {
        std::string path;
        int flags;
    };
    std::vector<Open> opens;
    std::vector<std::pair<unsigned long, std::array<std::uint8_t, SIZE_CONTROL>>> control_calls;
    std::atomic<int> ioctls_on_closed_fd{0};

private:
    mutable std::mutex mutex_;
    std::filesystem::path root_;
    std::map<int, std::string> open_fds_;
    int next_fd_ = 3;
};

}  // namespace zavo::platform::testing
