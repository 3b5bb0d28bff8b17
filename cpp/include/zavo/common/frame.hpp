#pragma once
// One encoded camera frame and its payload bytes, as sources hand them out and the recorder takes
// them in.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace zavo {

// Immutable, reference-counted payload bytes; one buffer is shared by every consumer of a frame.
class ByteBuffer {
public:
    ByteBuffer() = default;
    explicit ByteBuffer(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    ByteBuffer(const std::uint8_t* data, std::size_t size) : bytes_(data, data + size) {}
    const std::uint8_t* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};
using Payload = std::shared_ptr<const ByteBuffer>;

inline Payload make_payload(std::vector<std::uint8_t> bytes) {
    return std::make_shared<const ByteBuffer>(std::move(bytes));
}

struct RawFrame {
    Payload payload;                              // one JPEG or one packed YUYV frame
    std::int64_t pts_us = 0;                      // microseconds on the source's timeline
    std::int64_t sequence = 0;                    // 1 for the source's first frame
    std::optional<std::int64_t> source_frame_idx; // replay only
};
using RawFramePtr = std::shared_ptr<const RawFrame>;

}  // namespace zavo
