/*
 * Wraps the libav calls where ownership, error codes or threads need care. Loading the core
 * installs a callback that gathers libav's log fragments into whole lines for the logging facade.
 * Failures travel as libav codes, which the helpers split into errno values, reported as OSError,
 * and libav's own codes. An Input owns its context from a successful open until close, while an
 * atomic flag polled by libav lets another thread cut a blocking call short.
 */
#include "mkv/libav.hpp"

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "zavo/common/errors.hpp"
#include "zavo/common/log.hpp"

namespace zavo::mkv {

namespace {

// libav's numbers grow as severity falls, so the tests run from the most severe down; verbose and
// finer levels end as DEBUG.
int level_of(int av_level) {
    if (av_level <= AV_LOG_FATAL) return log::CRITICAL;
    if (av_level <= AV_LOG_ERROR) return log::ERROR;
    if (av_level <= AV_LOG_WARNING) return log::WARNING;
    if (av_level <= AV_LOG_INFO) return log::INFO;
    return log::DEBUG;
}

// libav's log callback: any thread, also during exit, so it keeps its state in trivial
// thread-locals and reads no static with a destructor. libav may build one line over several
// calls; a line goes out when its newline arrives.
void route_libav_log(void* avcl, int av_level, const char* fmt, va_list vl) {
    if (av_level > av_log_get_level()) return;
    thread_local char line[1024];
    thread_local std::size_t used = 0;
    thread_local int print_prefix = 1;
    thread_local int line_level = AV_LOG_QUIET;
    // A line built from pieces takes its most severe level: INFO followed by ERROR goes out as
    // ERROR.
    if (used == 0 || av_level < line_level) line_level = av_level;
    const std::size_t room = sizeof line - used;
    const int written = av_log_format_line2(avcl, av_level, fmt, vl, line + used, static_cast<int>(room), &print_prefix);
    if (written < 0) return;
    // libav returns the length it wanted to write, not what fitted. With 1000 bytes used and 100
    // wanted, this stops at 1023, the place of the terminating zero.
    used = std::min(sizeof line - 1, used + static_cast<std::size_t>(written));
    if (used == 0 || line[used - 1] != '\n') {
        // A full buffer goes out without its newline, as no further piece would fit.
        if (used < sizeof line - 1) return;  // the rest of the line comes with the next call
    }
    std::size_t end = used;
    while (end > 0 && (line[end - 1] == '\n' || line[end - 1] == '\r')) --end;
    const int level = level_of(line_level);
    std::string text(line, end);
    // Cleared before the early return, so a suppressed line does not run into the next one.
    used = 0;
    if (text.empty() || !log::is_enabled(kLibavLoggerName, level)) return;
    // The text is an argument of "%s", so percent signs in it are not read as a format.
    log::emit(log::Record{kLibavLoggerName, level, "%s", {log::arg(std::move(text))}, {}, nullptr});
}

// Installed when the core is loaded, before any libav call of the kit.
[[maybe_unused]] const bool libav_log_routed = [] {
    av_log_set_callback(&route_libav_log);
    return true;
}();

}  // namespace

std::string av_error_text(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, buf, sizeof buf);
    return buf;
}

int av_errno(int code) {
    // libav's own codes are tags far below every errno
    return code < 0 && code > -4096 ? -code : 0;
}

void throw_if_os_error(int code, const std::string& message, const std::string& path) {
    if (const int err = av_errno(code)) throw OSError(err, message, path);
}

PacketPtr new_packet() {
    PacketPtr packet(av_packet_alloc());
    if (!packet) throw std::bad_alloc();
    return packet;
}

int read_packet(AVFormatContext* ctx, AVPacket* packet) {
    av_packet_unref(packet);
    const int err = av_read_frame(ctx, packet);
    if (err < 0) return err;
    if (packet->time_base.num == 0 || packet->time_base.den == 0)
        packet->time_base = ctx->streams[packet->stream_index]->time_base;
    return 0;
}

// The exception is returned, not thrown, so the caller chooses when and on which thread to raise
// it.
std::exception_ptr read_error(int code, const std::string& what, const std::string& path) {
    const std::string text = av_error_text(code);
    if (const int err = av_errno(code)) return std::make_exception_ptr(OSError(err, text, path));
    return std::make_exception_ptr(RuntimeError(what + ": " + text));
}

void OutputClose::operator()(AVFormatContext* ctx) const {
    // avformat_free_context does not close the file, so that comes first. No trailer is written
    // here; it must be written before the owner lets go.
    if (ctx->pb) avio_closep(&ctx->pb);
    avformat_free_context(ctx);
}

const AVInputFormat* find_input_format(const std::string& name) {
    static std::once_flag devices;
    // Device formats are found by name only after registration, which runs once even with
    // concurrent callers.
    std::call_once(devices, [] { avdevice_register_all(); });
    return av_find_input_format(name.c_str());
}

namespace {

int interrupt_requested(void* flag) { return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0; }

}  // namespace

int Input::open(const std::string& url, const AVInputFormat* format, const AvOptions& options) {
    // Drops an earlier input but leaves interrupted_ as it is, so an interrupted Input stays
    // interrupted.
    close();
    AVFormatContext* ctx = avformat_alloc_context();
    if (!ctx) return AVERROR(ENOMEM);
    ctx->interrupt_callback = {interrupt_requested, &interrupted_};
    AVDictionary* dict = nullptr;
    for (const auto& [key, value] : options) av_dict_set(&dict, key.c_str(), value.c_str(), 0);
    const int err = avformat_open_input(&ctx, url.c_str(), format, &dict);  // frees ctx on failure
    // libav leaves the options it did not use in the dictionary, so it is freed on success and
    // failure alike.
    av_dict_free(&dict);
    if (err < 0) return err;
    // Set only after success, so close() never meets a context that libav has already freed.
    ctx_ = ctx;
    return 0;
}

void Input::close() {
    if (ctx_) avformat_close_input(&ctx_);
    ctx_ = nullptr;
}

}  // namespace zavo::mkv
