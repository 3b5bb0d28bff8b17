#pragma once
// Per-frame buffers (network-input blobs, disparity maps) reused on the thread that fills them. A
// buffer is handed out again once nothing else holds it (the engine has dropped the run's inputs,
// the caller its output), so a frame's buffer is neither freed on another thread nor faulted back
// in on the next frame.
#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zavo::inference {

class ReusableMats {
public:
    // Buffers kept per thread: the inputs of a few runs in flight (the combined CREStereo model
    // takes four), of a few shapes.
    static constexpr std::size_t kCapacity = 16;

    // The calling thread's buffers.
    static ReusableMats& of_this_thread();

    // A Mat of `shape` and `type` that no one else holds: a kept one when one is free, otherwise
    // a new one, kept while there is room (in place of the least recently used free buffer once
    // full).
    cv::Mat acquire(const std::vector<int>& shape, int type);

private:
    struct Entry {
        cv::Mat mat;
        std::uint64_t last_use = 0;
    };
    std::vector<Entry> entries_;
    std::uint64_t clock_ = 0;
};

}  // namespace zavo::inference
