#include "mkv/libav.hpp"

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include <mutex>
#include <new>

#include "zavo/common/errors.hpp"

namespace zavo::mkv {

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

void OutputClose::operator()(AVFormatContext* ctx) const {
    if (ctx->pb) avio_closep(&ctx->pb);
    avformat_free_context(ctx);
}

const AVInputFormat* find_input_format(const std::string& name) {
    static std::once_flag devices;
    std::call_once(devices, [] { avdevice_register_all(); });
    return av_find_input_format(name.c_str());
}

namespace {

int interrupt_requested(void* flag) { return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0; }

}  // namespace

int Input::open(const std::string& url, const AVInputFormat* format, const AvOptions& options) {
    close();
    AVFormatContext* ctx = avformat_alloc_context();
    if (!ctx) return AVERROR(ENOMEM);
    ctx->interrupt_callback = {interrupt_requested, &interrupted_};
    AVDictionary* dict = nullptr;
    for (const auto& [key, value] : options) av_dict_set(&dict, key.c_str(), value.c_str(), 0);
    const int err = avformat_open_input(&ctx, url.c_str(), format, &dict);  // frees ctx on failure
    av_dict_free(&dict);
    if (err < 0) return err;
    ctx_ = ctx;
    return 0;
}

void Input::close() {
    if (ctx_) avformat_close_input(&ctx_);
    ctx_ = nullptr;
}

}  // namespace zavo::mkv
