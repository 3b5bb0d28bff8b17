#include "zavo/mkv/demuxer.hpp"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include <algorithm>
#include <cerrno>

#include "zavo/common/errors.hpp"
#include "zavo/mkv/layout.hpp"

namespace zavo::mkv {

namespace {

std::string av_error_text(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(err, buf, sizeof(buf));
    return buf;
}

Tags read_dict(const AVDictionary* dict) {
    Tags out;
    const AVDictionaryEntry* entry = nullptr;
    while ((entry = av_dict_get(dict, "", entry, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
        out.emplace_back(entry->key ? entry->key : "", entry->value ? entry->value : "");
    }
    return out;
}

std::string media_type_name(AVMediaType type) {
    switch (type) {
        case AVMEDIA_TYPE_VIDEO: return "video";
        case AVMEDIA_TYPE_AUDIO: return "audio";
        case AVMEDIA_TYPE_SUBTITLE: return "subtitle";
        case AVMEDIA_TYPE_ATTACHMENT: return "attachment";
        case AVMEDIA_TYPE_DATA: return "data";
        default: return "unknown";
    }
}

std::string fourcc_text(std::uint32_t tag) {
    if (tag == 0) return {};
    std::string text;
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        if (c < 0x20 || c > 0x7E) return {};
        text.push_back(c);
    }
    return text;
}

StreamInfo describe_stream(const AVStream* st) {
    StreamInfo info;
    info.index = st->index;
    const AVCodecParameters* par = st->codecpar;
    info.type = media_type_name(par->codec_type);
    info.codec_name = avcodec_get_name(par->codec_id);
    info.codec_tag = fourcc_text(par->codec_tag);
    info.width = par->width;
    info.height = par->height;
    info.time_base = {st->time_base.num, st->time_base.den};
    info.metadata = read_dict(st->metadata);
    if (par->codec_type == AVMEDIA_TYPE_ATTACHMENT) {
        if (const auto* name = info.meta(mkv::layout::kAttachmentFilenameKey)) info.attachment_filename = *name;
        if (par->extradata && par->extradata_size > 0) {
            info.attachment_data.assign(par->extradata, par->extradata + par->extradata_size);
        }
    }
    return info;
}

}  // namespace

const std::string* StreamInfo::meta(const std::string& key) const {
    for (const auto& [k, v] : metadata) {
        if (k == key) return &v;
    }
    return nullptr;
}

DemuxPacket::DemuxPacket() : packet_(av_packet_alloc()) {
    if (!packet_) throw std::bad_alloc();
}
DemuxPacket::~DemuxPacket() { av_packet_free(&packet_); }
DemuxPacket::DemuxPacket(DemuxPacket&& other) noexcept : packet_(other.packet_) { other.packet_ = nullptr; }
DemuxPacket& DemuxPacket::operator=(DemuxPacket&& other) noexcept {
    if (this != &other) {
        av_packet_free(&packet_);
        packet_ = other.packet_;
        other.packet_ = nullptr;
    }
    return *this;
}
int DemuxPacket::stream_index() const { return packet_->stream_index; }
std::optional<std::int64_t> DemuxPacket::pts() const {
    if (packet_->pts == AV_NOPTS_VALUE) return std::nullopt;
    return packet_->pts;
}
std::optional<std::int64_t> DemuxPacket::dts() const {
    if (packet_->dts == AV_NOPTS_VALUE) return std::nullopt;
    return packet_->dts;
}
Rational DemuxPacket::time_base() const { return {packet_->time_base.num, packet_->time_base.den}; }
const std::uint8_t* DemuxPacket::data() const { return packet_->data; }
std::size_t DemuxPacket::size() const { return packet_->size > 0 ? static_cast<std::size_t>(packet_->size) : 0; }

namespace {

AVFormatContext* open_input(const std::string& path) {
    AVFormatContext* ctx = nullptr;
    const int err = avformat_open_input(&ctx, path.c_str(), nullptr, nullptr);
    if (err < 0) {
        const std::string text = av_error_text(err);
        if (err > -4096 && err != AVERROR_INVALIDDATA && err != AVERROR_EOF) {
            throw OSError(-err, text, path);
        }
        throw ValueError("cannot open " + path + " as a recording: " + text);
    }
    return ctx;
}

}  // namespace

Demuxer::Demuxer(const std::string& path) : path_(path) {
    ctx_ = open_input(path);
    streams_.reserve(ctx_->nb_streams);
    for (unsigned i = 0; i < ctx_->nb_streams; ++i) streams_.push_back(describe_stream(ctx_->streams[i]));
}

Demuxer::~Demuxer() { close(); }

void Demuxer::close() {
    if (ctx_) avformat_close_input(&ctx_);
    ctx_ = nullptr;
}

void Demuxer::require_open(const char* what) const {
    if (!ctx_) throw RuntimeError(std::string("demuxer is closed; cannot ") + what);
}

int Demuxer::first_video_stream() const {
    for (const auto& st : streams_) {
        if (st.type == "video") return st.index;
    }
    return -1;
}

Tags Demuxer::tags() const {
    require_open("read tags");
    return read_dict(ctx_->metadata);
}

std::optional<std::int64_t> Demuxer::duration_us() const {
    require_open("read the duration");
    if (ctx_->duration == AV_NOPTS_VALUE || ctx_->duration < 0) return std::nullopt;
    return ctx_->duration;  // AV_TIME_BASE is one microsecond
}

void Demuxer::select_streams(const std::vector<int>& indices) {
    require_open("select streams");
    selected_ = indices;
    apply_selection();
}

void Demuxer::apply_selection() {
    if (selected_.empty()) return;
    const std::vector<int>& indices = selected_;
    for (unsigned i = 0; i < ctx_->nb_streams; ++i) {
        const bool wanted = std::find(indices.begin(), indices.end(), static_cast<int>(i)) != indices.end();
        ctx_->streams[i]->discard = wanted ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    }
}

std::optional<DemuxPacket> Demuxer::read() {
    require_open("read packets");
    DemuxPacket packet;
    while (true) {
        const int err = av_read_frame(ctx_, packet.raw());
        if (err == AVERROR_EOF) return std::nullopt;
        if (err < 0) throw RuntimeError("demux read failed in " + path_ + ": " + av_error_text(err));
        const int index = packet.stream_index();
        bool wanted = selected_.empty() || std::find(selected_.begin(), selected_.end(), index) != selected_.end();
        if (wanted && skip_stream_ == index && packet.raw()->pts != AV_NOPTS_VALUE) {
            if (packet.raw()->pts < skip_below_) {
                wanted = false;  // before the seek target's first packet
            } else {
                skip_stream_ = -1;
            }
        }
        if (wanted) {
            if (packet.raw()->time_base.den == 0 || packet.raw()->time_base.num == 0) {
                packet.raw()->time_base = ctx_->streams[index]->time_base;
            }
            return packet;
        }
        av_packet_unref(packet.raw());
    }
}

// libav keeps one seek point per timestamp, the last packet's, so a plain seek to a time that several
// packets share lands past all but the last of them. Seek to the time before instead (or reopen, at
// the start of the file) and drop what comes before the first packet of the time wanted.
void Demuxer::seek(int stream, std::int64_t timestamp) {
    require_open("seek");
    const auto fail = [&](int err) {
        throw RuntimeError("seek to " + std::to_string(timestamp) + " failed in " + path_ + ": " + av_error_text(err));
    };
    // The plain seek first: it also loads a cue index that the file keeps at its end.
    const int err = av_seek_frame(ctx_, stream, timestamp, AVSEEK_FLAG_BACKWARD);
    if (err < 0) fail(err);
    skip_stream_ = -1;
    AVStream* st = stream >= 0 && stream < static_cast<int>(ctx_->nb_streams) ? ctx_->streams[stream] : nullptr;
    const int landing = st ? av_index_search_timestamp(st, timestamp, AVSEEK_FLAG_BACKWARD) : -1;
    if (landing < 0) return;
    const std::int64_t landing_ts = avformat_index_get_entry(st, landing)->timestamp;
    if (landing > 0) {
        const std::int64_t before_ts = avformat_index_get_entry(st, landing - 1)->timestamp;
        const int again = av_seek_frame(ctx_, stream, before_ts, AVSEEK_FLAG_BACKWARD);
        if (again < 0) fail(again);
    } else {
        reopen();
    }
    skip_stream_ = stream;
    skip_below_ = landing_ts;
}

void Demuxer::reopen() {
    AVFormatContext* fresh = open_input(path_);
    avformat_close_input(&ctx_);
    ctx_ = fresh;
    apply_selection();
}

}  // namespace zavo::mkv
