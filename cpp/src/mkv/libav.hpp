#pragma once
// The kit's libav helpers, shared by the MKV reader and writer and the camera capture: error text,
// owners of format contexts and packets, and opening an input that other threads can interrupt.
// Private to the core: public headers never name a libav type.
extern "C" {
#include <libavformat/avformat.h>
}

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zavo::mkv {

// libav's own log lines (demuxer and muxer complaints, device notes) go to this logger through
// the core's logging facade, at the matching level; none reaches stderr directly.
inline constexpr char kLibavLoggerName[] = "zavo_camera_sdk.mkv";

// Text of a libav error code.
std::string av_error_text(int code);
// The errno that a libav error code carries, or 0 for libav's own codes (invalid data, end of
// file, immediate exit, ...).
int av_errno(int code);
// Throws OSError(errno, message, path) when `code` carries an errno; returns otherwise.
void throw_if_os_error(int code, const std::string& message, const std::string& path);

struct PacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
// A new empty packet; throws std::bad_alloc.
PacketPtr new_packet();

// The one packet read of the kit, for recordings and captures alike: reads the next packet of `ctx`
// into `packet` (unreferenced first) and returns libav's code: 0, AVERROR_EOF, AVERROR(EAGAIN) (a
// live input with nothing yet) or an error. A packet whose time base libav left unset gets its
// stream's, so callers convert its timestamps with packet->time_base alone.
int read_packet(AVFormatContext* ctx, AVPacket* packet);
// The error of a failed read: OSError(errno, libav's text, `path`) when `code` carries an errno,
// else RuntimeError("<what>: <libav's text>").
std::exception_ptr read_error(int code, const std::string& what, const std::string& path = {});

// An output context and the file it writes, if any.
struct OutputClose {
    void operator()(AVFormatContext* ctx) const;
};
using OutputPtr = std::unique_ptr<AVFormatContext, OutputClose>;

// An input format by name, input devices included; null when libav has none of that name.
const AVInputFormat* find_input_format(const std::string& name);

using AvOptions = std::vector<std::pair<std::string, std::string>>;

// An open input (demuxer); it stays where it was made (libav keeps its address). Its blocking libav calls give up (AVERROR_EXIT) at libav's next
// interrupt check once interrupt() was called, from any thread; a call blocked inside the
// operating system ends only when that call returns.
class Input {
public:
    Input() = default;
    ~Input() { close(); }
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    // Opens `url` with `format` (null: probe) and `options`; returns 0, or the libav error code with
    // the input left closed. An input interrupted before or during the open fails with AVERROR_EXIT.
    int open(const std::string& url, const AVInputFormat* format = nullptr, const AvOptions& options = {});
    void close();
    void interrupt() noexcept { interrupted_.store(true); }
    bool interrupted() const noexcept { return interrupted_.load(); }

    AVFormatContext* get() const { return ctx_; }
    AVFormatContext* operator->() const { return ctx_; }
    explicit operator bool() const { return ctx_ != nullptr; }

private:
    AVFormatContext* ctx_ = nullptr;
    std::atomic<bool> interrupted_{false};  // read by libav's interrupt callback
};

}  // namespace zavo::mkv
