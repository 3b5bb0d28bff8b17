#pragma once
// A Matroska file written through libavformat, packet by packet. Owns every libav and file
// resource it creates and frees them all in close(), finish_after_failure() or the destructor.
// The file header (with the global tags) is written with the first packet.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zavo/common/frame.hpp"

namespace zavo::mkv {

class MkvMuxer {
public:
    MkvMuxer();
    ~MkvMuxer();
    MkvMuxer(const MkvMuxer&) = delete;
    MkvMuxer& operator=(const MkvMuxer&) = delete;

    // Starts the file under a new hidden name beside `path` ("." + name + ".partial-<pid>-<n>"); a
    // file already at `path` stays untouched until publish(). Throws OSError (with errno) or
    // RuntimeError.
    void open(const std::string& path);
    // Ends the open cluster, flushes the file to the disk and renames it into place at `path`, so
    // the file there always opens and replays what it holds (once; later calls do nothing).
    // Throws OSError.
    void publish();
    bool published() const { return published_; }
    const std::string& partial_path() const { return partial_; }

    // Streams, in the order they are added; each returns its stream index.
    int add_mjpeg_video(int width, int height, const char* pix_fmt);
    int add_raw_yuyv_video(int width, int height);
    int add_subtitle_track(const std::string& title);
    void add_attachment(const std::string& filename, const std::string& mime, const std::string& data);

    // Global tags keep the order in which each key was first set; a later set replaces the value.
    void set_tag(const std::string& key, const std::string& value);
    const std::vector<std::pair<std::string, std::string>>& tags() const { return tags_; }

    // Muxes one packet with timestamps in microseconds (pts = dts). Writes the header first when
    // needed. Throws RuntimeError when libav refuses the packet, or when a video packet's timestamp
    // is below the stream's previous one (equal timestamps are accepted); the file stays usable.
    // A failed write to the file throws OSError and sets output_failed().
    void write_packet(int stream, const Payload& data, std::int64_t pts_us, bool keyframe,
                      std::int64_t duration_us = 0);

    // Writes the trailer (cues), closes the file and publishes it when it holds a packet; a file
    // without any is removed (no reader opens a Matroska file without a cluster) and `path` is left
    // as it was. Resources are freed even when it throws.
    void close();
    // After a failure elsewhere: trailer only when the header was written, errors swallowed;
    // closes the file, publishes it when it holds a packet (else removes it) and frees everything.
    // Returns the text of a trailer or publish error, or empty.
    std::string finish_after_failure();

    bool is_open() const { return impl_ != nullptr; }
    bool header_written() const { return header_written_; }
    // A write to the file failed (a full disk): no later packet reaches it, and a file not yet
    // published never replaces the one at `path`.
    bool output_failed() const { return output_failed_; }

private:
    void write_header();
    void release();
    void drop_unpublished();    // removes the partial file unless it was published
    std::string keep_partial();  // leaves the partial file where it is; returns its name
    int new_stream();

    struct Impl;
    std::unique_ptr<Impl> impl_;  // the libav output; null until open() and after release()
    std::string path_;
    std::string partial_;  // the file being written until publish(); empty when none is
    bool published_ = false;
    bool packet_written_ = false;  // a packet of any stream went into the file
    bool header_written_ = false;
    bool output_failed_ = false;
    std::vector<std::int64_t> last_video_dts_;  // per stream; INT64_MIN before the first packet
    std::vector<std::pair<std::string, std::string>> tags_;
};

}  // namespace zavo::mkv
