#include "zavo/mkv/muxer.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/avutil.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

#include "mkv/libav.hpp"
#include "zavo/common/errors.hpp"
#include "zavo/mkv/layout.hpp"

namespace zavo::mkv {

struct MkvMuxer::Impl {
    OutputPtr ctx;
    PacketPtr pkt;  // reused for every packet
};

namespace {

constexpr AVRational kMicroseconds{1, static_cast<int>(mkv::layout::kTimeBase)};

[[noreturn]] void throw_av(int code, const std::string& what, const std::string& path = {}) {
    const std::string text = what + ": " + av_error_text(code);
    throw_if_os_error(code, text, path);
    throw RuntimeError(text);
}

void describe_video(AVCodecParameters* par, AVCodecID codec, int width, int height, const char* pix_fmt) {
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = codec;
    par->width = width;
    par->height = height;
    par->format = av_get_pix_fmt(pix_fmt);
}

// Creates a new, empty file beside `path` for the recording to grow in (exclusive create, so no
// existing file is ever reused) and returns its name.
std::string create_partial(const std::string& path) {
    static std::atomic<unsigned> counter{0};
    const std::filesystem::path target(path);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::string name(".");
        name.append(target.filename().string()).append(".partial-").append(std::to_string(::getpid()));
        name.append("-").append(std::to_string(counter.fetch_add(1)));
        const std::filesystem::path candidate = target.parent_path() / name;
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            return candidate.string();
        }
        const int err = errno;
        if (err != EEXIST) throw OSError(err, "cannot open " + path + " for writing: " + std::strerror(err), path);
    }
    throw OSError(EEXIST, "cannot open " + path + " for writing: no free name for the partial file beside it", path);
}

// Flushes the file's data to the disk, so a crash of the machine after the rename that publishes
// it cannot leave a file without its data at the path.
void sync_to_disk(const std::string& file, const std::string& path) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        const int err = errno;
        if (fd >= 0) ::close(fd);
        throw OSError(err, "cannot write " + path + " to the disk: " + std::strerror(err), path);
    }
    ::close(fd);
}

// Releases the payload that a packet's buffer borrowed.
void release_payload(void* opaque, std::uint8_t*) { delete static_cast<Payload*>(opaque); }

}  // namespace

MkvMuxer::MkvMuxer() = default;
MkvMuxer::~MkvMuxer() { finish_after_failure(); }

void MkvMuxer::open(const std::string& path) {
    if (impl_) throw RuntimeError("muxer already open");
    path_ = path;
    published_ = false;
    packet_written_ = false;
    output_failed_ = false;
    partial_ = create_partial(path);
    AVFormatContext* raw = nullptr;
    // The muxer reopens its file by this name when it moves the cues to the front.
    int rc = avformat_alloc_output_context2(&raw, nullptr, mkv::layout::kFormatName, partial_.c_str());
    if (rc < 0 || !raw) {
        drop_unpublished();
        throw_av(rc, "cannot create the matroska muxer");
    }
    OutputPtr ctx(raw);
    rc = avio_open(&ctx->pb, partial_.c_str(), AVIO_FLAG_WRITE);
    if (rc < 0) {
        drop_unpublished();
        throw_av(rc, "cannot open " + path + " for writing", path);
    }
    // Push every finished cluster to the file at once, so a killed process leaves readable clusters.
    ctx->flags |= AVFMT_FLAG_FLUSH_PACKETS;
    ctx->flush_packets = 1;
    // Timestamps go in as given: a calibration entry may precede the first frame.
    ctx->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
    impl_ = std::make_unique<Impl>();
    impl_->ctx = std::move(ctx);
}

int MkvMuxer::new_stream() {
    if (!impl_) throw RuntimeError("muxer not open");
    if (header_written_) throw RuntimeError("streams must be added before the first packet");
    AVStream* st = avformat_new_stream(impl_->ctx.get(), nullptr);
    if (!st) throw RuntimeError("cannot add a stream: out of memory");
    st->time_base = kMicroseconds;
    last_video_dts_.resize(static_cast<std::size_t>(st->index) + 1, std::numeric_limits<std::int64_t>::min());
    return st->index;
}

int MkvMuxer::add_mjpeg_video(int width, int height, const char* pix_fmt) {
    const int index = new_stream();
    describe_video(impl_->ctx->streams[index]->codecpar, AV_CODEC_ID_MJPEG, width, height, pix_fmt);
    return index;
}

int MkvMuxer::add_raw_yuyv_video(int width, int height) {
    const int index = new_stream();
    AVCodecParameters* par = impl_->ctx->streams[index]->codecpar;
    describe_video(par, AV_CODEC_ID_RAWVIDEO, width, height, mkv::layout::kRawPixFmt);
    const char* tag = mkv::layout::kRawCodecTag;
    par->codec_tag = MKTAG(tag[0], tag[1], tag[2], tag[3]);
    return index;
}

int MkvMuxer::add_subtitle_track(const std::string& title) {
    const int index = new_stream();
    AVStream* st = impl_->ctx->streams[index];
    st->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
    st->codecpar->codec_id = AV_CODEC_ID_SUBRIP;
    av_dict_set(&st->metadata, mkv::layout::kTitleKey, title.c_str(), 0);
    return index;
}

void MkvMuxer::add_attachment(const std::string& filename, const std::string& mime, const std::string& data) {
    const int index = new_stream();
    AVStream* st = impl_->ctx->streams[index];
    st->codecpar->codec_type = AVMEDIA_TYPE_ATTACHMENT;
    st->codecpar->codec_id = AV_CODEC_ID_NONE;
    auto* extradata = static_cast<std::uint8_t*>(av_mallocz(data.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!extradata) throw RuntimeError("cannot add the attachment: out of memory");
    std::memcpy(extradata, data.data(), data.size());
    st->codecpar->extradata = extradata;
    st->codecpar->extradata_size = static_cast<int>(data.size());
    av_dict_set(&st->metadata, mkv::layout::kAttachmentFilenameKey, filename.c_str(), 0);
    av_dict_set(&st->metadata, mkv::layout::kAttachmentMimeKey, mime.c_str(), 0);
}

void MkvMuxer::set_tag(const std::string& key, const std::string& value) {
    for (auto& [k, v] : tags_) {
        if (k == key) {
            v = value;
            return;
        }
    }
    tags_.emplace_back(key, value);
}

void MkvMuxer::write_header() {
    // The container keeps its own dictionary; rebuild it so the tag order is the order of first set.
    AVFormatContext* ctx = impl_->ctx.get();
    av_dict_free(&ctx->metadata);
    for (const auto& [k, v] : tags_) av_dict_set(&ctx->metadata, k.c_str(), v.c_str(), 0);
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, mkv::layout::kOptClusterSizeLimit, mkv::layout::kClusterSizeLimit, 0);
    av_dict_set(&opts, mkv::layout::kOptClusterTimeLimit, mkv::layout::kClusterTimeLimit, 0);
    av_dict_set(&opts, mkv::layout::kOptCuesToFront, mkv::layout::kCuesToFront, 0);
    const int rc = avformat_write_header(ctx, &opts);
    av_dict_free(&opts);
    if (rc < 0) {
        if (ctx->pb->error < 0) output_failed_ = true;
        throw_av(rc, "cannot write the file header");
    }
    header_written_ = true;
}

void MkvMuxer::write_packet(int stream, const Payload& data, std::int64_t pts_us, bool keyframe,
                            std::int64_t duration_us) {
    if (!impl_) throw RuntimeError("muxer not open");
    AVFormatContext* ctx = impl_->ctx.get();
    if (stream < 0 || stream >= static_cast<int>(ctx->nb_streams)) throw RuntimeError("no such stream");
    if (!data) throw RuntimeError("packet without data");
    const bool video = ctx->streams[stream]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
    std::int64_t& last_dts = last_video_dts_[static_cast<std::size_t>(stream)];
    // libav lets a timestamp below a previous 0 through, and the packet is then stored without a
    // usable time: refuse every step back on a video stream here.
    if (video && pts_us < last_dts) {
        throw RuntimeError("muxer refused the packet: timestamp " + std::to_string(pts_us) +
                           " us is before the previous packet's " + std::to_string(last_dts) + " us");
    }
    if (!header_written_) write_header();

    if (!impl_->pkt && !(impl_->pkt = PacketPtr(av_packet_alloc())))
        throw RuntimeError("cannot allocate a packet: out of memory");
    AVPacket* pkt = impl_->pkt.get();
    // The packet borrows the payload's bytes and keeps the payload alive while libav holds them.
    auto* keep = new Payload(data);
    pkt->buf = av_buffer_create(const_cast<std::uint8_t*>(data->data()), static_cast<int>(data->size()),
                                release_payload, keep, AV_BUFFER_FLAG_READONLY);
    if (!pkt->buf) {
        delete keep;
        throw RuntimeError("cannot wrap a packet: out of memory");
    }
    pkt->data = pkt->buf->data;
    pkt->size = static_cast<int>(data->size());
    pkt->stream_index = stream;
    pkt->pts = pts_us;
    pkt->dts = pts_us;
    pkt->duration = duration_us;
    if (keyframe) pkt->flags |= AV_PKT_FLAG_KEY;
    av_packet_rescale_ts(pkt, kMicroseconds, ctx->streams[stream]->time_base);
    const int rc = av_write_frame(ctx, pkt);
    av_packet_unref(pkt);
    if (ctx->pb->error < 0) {
        // The file refused a write (a full disk): nothing written from here on reaches it.
        output_failed_ = true;
        throw_av(ctx->pb->error, "cannot write " + path_, path_);
    }
    if (rc < 0) throw_av(rc, "muxer refused the packet");
    packet_written_ = true;
    if (video) last_dts = pts_us;
}

void MkvMuxer::publish() {
    if (published_ || partial_.empty()) return;
    if (impl_ && header_written_) {
        // Close the open cluster and push it to the file, so the file opens with what it holds.
        AVFormatContext* ctx = impl_->ctx.get();
        const int rc = av_write_frame(ctx, nullptr);
        avio_flush(ctx->pb);
        const int err = rc < 0 ? rc : ctx->pb->error;
        if (err < 0) {
            output_failed_ = true;
            throw_av(err, "cannot write " + path_, path_);
        }
    }
    sync_to_disk(partial_, path_);
    if (::rename(partial_.c_str(), path_.c_str()) != 0) {
        const int err = errno;
        throw OSError(err, "cannot move the recording into place at " + path_ + ": " + std::strerror(err), path_);
    }
    published_ = true;
    if (impl_) {
        char* url = av_strdup(path_.c_str());
        if (url) {
            av_free(impl_->ctx->url);
            impl_->ctx->url = url;
        }
    }
}

std::string MkvMuxer::keep_partial() {
    std::string kept = std::move(partial_);
    partial_.clear();
    return kept;
}

void MkvMuxer::drop_unpublished() {
    if (!published_ && !partial_.empty()) {
        std::error_code ec;
        std::filesystem::remove(partial_, ec);
    }
    partial_.clear();
}

void MkvMuxer::close() {
    if (!impl_) return;
    int rc = 0;
    if (header_written_ && !output_failed_) rc = av_write_trailer(impl_->ctx.get());
    release();
    if (!packet_written_ || (output_failed_ && !published_)) {
        // libav reads no Matroska file without a cluster, and a file whose first frame never
        // reached the disk may hold none: leave nothing rather than a file no reader opens. Only
        // our own partial file goes; `path` stays as it was.
        drop_unpublished();
        return;
    }
    try {
        publish();
    } catch (const OSError& e) {
        const std::string kept = keep_partial();
        throw OSError(e.error_number(), std::string(e.what()) + "; the data stays in " + kept, path_);
    }
    if (rc < 0) throw_av(rc, "cannot finish the file");
}

std::string MkvMuxer::finish_after_failure() {
    if (!impl_) {
        drop_unpublished();
        return {};
    }
    int rc = 0;
    if (header_written_ && !output_failed_) rc = av_write_trailer(impl_->ctx.get());
    release();
    std::string error = rc < 0 ? av_error_text(rc) : std::string();
    if (!packet_written_ || (output_failed_ && !published_)) {
        drop_unpublished();
        return error;
    }
    try {
        publish();
    } catch (const std::exception& e) {
        // Keep what was written where it is rather than lose it.
        if (!error.empty()) error += "; ";
        error += std::string(e.what()) + "; the data stays in " + keep_partial();
    }
    return error;
}

void MkvMuxer::release() {
    impl_.reset();
    header_written_ = false;
    last_video_dts_.clear();
}

}  // namespace zavo::mkv
