#include "zavo/inference/reusable_mats.hpp"

#include <atomic>

namespace zavo::inference {

namespace {

// True when a holder other than the pool shares the buffer. The other holders drop their
// references on their own threads (OpenCV counts them atomically); the acquiring load pairs with
// that release, so the buffer's last reader is done with it before it is written again.
bool held_elsewhere(const cv::Mat& mat) {
    return std::atomic_ref<int>(mat.u->refcount).load(std::memory_order_acquire) > 1;
}

bool has_layout(const cv::Mat& mat, const std::vector<int>& shape, int type) {
    if (mat.type() != type || mat.dims != static_cast<int>(shape.size())) return false;
    for (int i = 0; i < mat.dims; ++i)
        if (mat.size[i] != shape[i]) return false;
    return true;
}

}  // namespace

ReusableMats& ReusableMats::of_this_thread() {
    thread_local ReusableMats mats;
    return mats;
}

cv::Mat ReusableMats::acquire(const std::vector<int>& shape, int type) {
    ++clock_;
    Entry* oldest_free = nullptr;
    for (auto& entry : entries_) {
        if (held_elsewhere(entry.mat)) continue;
        if (has_layout(entry.mat, shape, type)) {
            entry.last_use = clock_;
            return entry.mat;
        }
        if (!oldest_free || entry.last_use < oldest_free->last_use) oldest_free = &entry;
    }
    cv::Mat mat(static_cast<int>(shape.size()), shape.data(), type);
    if (entries_.size() < kCapacity)
        entries_.push_back({mat, clock_});
    else if (oldest_free)
        *oldest_free = {mat, clock_};
    return mat;
}

}  // namespace zavo::inference
