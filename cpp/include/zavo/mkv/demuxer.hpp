#pragma once
// A small libav demuxer over one media file: stream list, global tags, attachments, packet reads
// restricted to chosen streams, key-frame seeks and close. Not thread-safe: callers serialize.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zavo::mkv {

struct Rational {
    int num = 0;
    int den = 1;
    bool usable() const { return num != 0 && den != 0; }
    double to_double() const { return den == 0 ? 0.0 : static_cast<double>(num) / den; }
};

using Tags = std::vector<std::pair<std::string, std::string>>;  // in the order libav reports them

struct StreamInfo {
    int index = -1;
    std::string type;          // "video", "audio", "subtitle", "attachment", "data", "unknown"
    std::string codec_name;    // lower case, as libav names it ("mjpeg", "rawvideo", "subrip")
    std::string codec_tag;     // four printable characters, or empty when the stream has none
    int width = 0;
    int height = 0;
    Rational time_base;
    Tags metadata;
    std::string attachment_filename;           // attachments only
    std::vector<std::uint8_t> attachment_data; // attachments only

    const std::string* meta(const std::string& key) const;
};

// One demuxed packet; owns its data.
class DemuxPacket {
public:
    DemuxPacket();
    ~DemuxPacket();
    DemuxPacket(DemuxPacket&& other) noexcept;
    DemuxPacket& operator=(DemuxPacket&& other) noexcept;
    DemuxPacket(const DemuxPacket&) = delete;
    DemuxPacket& operator=(const DemuxPacket&) = delete;

    int stream_index() const;
    std::optional<std::int64_t> pts() const;
    std::optional<std::int64_t> dts() const;
    Rational time_base() const;  // the packet's own, or its stream's when libav left it unset
    const std::uint8_t* data() const;
    std::size_t size() const;
    bool is_flush() const { return size() == 0 || !pts(); }

private:
    friend class Demuxer;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class Demuxer {
public:
    // Opens and probes the file. Raises OSError (missing or unreadable file) or ValueError (not a
    // media file libav can read), naming the path.
    explicit Demuxer(const std::string& path);
    ~Demuxer();
    Demuxer(const Demuxer&) = delete;
    Demuxer& operator=(const Demuxer&) = delete;

    const std::string& path() const { return path_; }
    bool is_open() const;
    void close() noexcept;

    const std::vector<StreamInfo>& streams() const { return streams_; }
    int first_video_stream() const;  // -1 when there is none
    Tags tags() const;               // global metadata
    std::optional<std::int64_t> duration_us() const;

    // Limits reads to these streams (all others are discarded by the demuxer).
    void select_streams(const std::vector<int>& indices);
    // Next packet of a selected stream, its time base set (the stream's when the packet has none);
    // nullopt at end of file. A read error raises OSError (an errno, naming the path) or RuntimeError.
    std::optional<DemuxPacket> read();
    // Seek on `stream` to `timestamp` (in the stream's time base), backward to a key frame. When
    // several packets share the time landed on, the next read returns the first of them.
    void seek(int stream, std::int64_t timestamp);

private:
    struct Impl;
    Impl& require_open(const char* what) const;
    void apply_selection();
    void reopen();  // the container again from the start of the file

    std::string path_;
    std::unique_ptr<Impl> impl_;  // the libav input; null once closed
    std::vector<StreamInfo> streams_;
    std::vector<int> selected_;
    int skip_stream_ = -1;          // after a seek: drop this stream's packets ...
    std::int64_t skip_below_ = 0;   // ... with a pts below this, up to the first one at or above it
};

}  // namespace zavo::mkv
