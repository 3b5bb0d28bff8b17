/*
 * Reads packets and stream descriptions from a recording through libav. Opening copies the stream
 * descriptions out of the libav context, so they stay readable after close(), while reading,
 * seeking, tags and duration need the demuxer open. read() returns the packets of the selected
 * streams in file order. seek() and read() work together: seek() may land early on purpose and
 * leaves a mark in skip_stream_ and skip_below_, by which read() drops the packets before the
 * wanted time.
 */
#include "zavo/mkv/demuxer.hpp"

#include <algorithm>

#include "mkv/libav.hpp"
#include "zavo/common/errors.hpp"
#include "zavo/mkv/file_claims.hpp"
#include "zavo/mkv/layout.hpp"

namespace zavo::mkv {

struct DemuxPacket::Impl {
    PacketPtr packet = new_packet();
};

struct Demuxer::Impl {
    Input input;
    std::unique_ptr<ReadClaim> claim;  // no recording of this process goes onto the file meanwhile
};

namespace {

Tags read_dict(const AVDictionary* dict) {
    Tags out;
    const AVDictionaryEntry* entry = nullptr;
    // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, and passing the last one back
    // moves on to the next. Order and repeated keys are kept.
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

// Reads the tag from its lowest byte up: 0x31637661 gives "avc1". A tag of 0, or one with a byte
// outside printable ASCII, gives an empty string.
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
    // An attachment has its content in extradata and its file name in the metadata. The bytes are
    // copied, so they do not depend on the open context.
    if (par->codec_type == AVMEDIA_TYPE_ATTACHMENT) {
        if (const auto* name = info.meta(mkv::layout::kAttachmentFilenameKey)) info.attachment_filename = *name;
        if (par->extradata && par->extradata_size > 0) {
            info.attachment_data.assign(par->extradata, par->extradata + par->extradata_size);
        }
    }
    return info;
}

}  // namespace

// Returns the first exact match, or null. The pointer leads into metadata, so it is valid as long
// as that list is neither changed nor destroyed.
const std::string* StreamInfo::meta(const std::string& key) const {
    for (const auto& [k, v] : metadata) {
        if (k == key) return &v;
    }
    return nullptr;
}

DemuxPacket::DemuxPacket() : impl_(std::make_unique<Impl>()) {}
DemuxPacket::~DemuxPacket() = default;
// A moved-from packet has no impl_, so its accessors must not be called until another packet is
// moved into it.
DemuxPacket::DemuxPacket(DemuxPacket&& other) noexcept = default;
DemuxPacket& DemuxPacket::operator=(DemuxPacket&& other) noexcept = default;
int DemuxPacket::stream_index() const { return impl_->packet->stream_index; }
// In units of the stream's time base. libav marks a missing timestamp with a special value, which
// must not reach arithmetic or comparisons.
std::optional<std::int64_t> DemuxPacket::pts() const {
    if (impl_->packet->pts == AV_NOPTS_VALUE) return std::nullopt;
    return impl_->packet->pts;
}
std::optional<std::int64_t> DemuxPacket::dts() const {
    if (impl_->packet->dts == AV_NOPTS_VALUE) return std::nullopt;
    return impl_->packet->dts;
}
Rational DemuxPacket::time_base() const { return {impl_->packet->time_base.num, impl_->packet->time_base.den}; }
const std::uint8_t* DemuxPacket::data() const { return impl_->packet->data; }
std::size_t DemuxPacket::size() const {
    return impl_->packet->size > 0 ? static_cast<std::size_t>(impl_->packet->size) : 0;
}

namespace {

// throw_if_os_error() gets the first say, with the libav error code; what it lets pass is reported
// as a file that is not a usable recording.
void open_recording(Input& input, const std::string& path) {
    if (const int err = input.open(path); err < 0) {
        const std::string text = av_error_text(err);
        throw_if_os_error(err, text, path);
        throw ValueError("cannot open " + path + " as a recording: " + text);
    }
}

}  // namespace

Demuxer::Demuxer(const std::string& path) : path_(path), impl_(std::make_unique<Impl>()) {
    open_recording(impl_->input, path);
    // Claimed after the open has succeeded, so a path that cannot be opened is never claimed here.
    impl_->claim = claim_for_reading(path);
    const AVFormatContext* ctx = impl_->input.get();
    streams_.reserve(ctx->nb_streams);
    for (unsigned i = 0; i < ctx->nb_streams; ++i) streams_.push_back(describe_stream(ctx->streams[i]));
}

Demuxer::~Demuxer() = default;

bool Demuxer::is_open() const { return impl_ != nullptr; }

// Drops the input and the read claim together. Calling it again does nothing.
void Demuxer::close() noexcept { impl_.reset(); }

Demuxer::Impl& Demuxer::require_open(const char* what) const {
    if (!impl_) throw RuntimeError(std::string("demuxer is closed; cannot ") + what);
    return *impl_;
}

int Demuxer::first_video_stream() const {
    for (const auto& st : streams_) {
        if (st.type == "video") return st.index;
    }
    return -1;
}

Tags Demuxer::tags() const { return read_dict(require_open("read tags").input->metadata); }

// Nothing is returned when libav does not know the duration or reports a negative one.
std::optional<std::int64_t> Demuxer::duration_us() const {
    const AVFormatContext* ctx = require_open("read the duration").input.get();
    if (ctx->duration == AV_NOPTS_VALUE || ctx->duration < 0) return std::nullopt;
    return ctx->duration;  // AV_TIME_BASE is one microsecond
}

void Demuxer::select_streams(const std::vector<int>& indices) {
    require_open("select streams");
    selected_ = indices;
    apply_selection();
}

void Demuxer::apply_selection() {
    if (selected_.empty()) return;
    AVFormatContext* ctx = impl_->input.get();
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const bool wanted = std::find(selected_.begin(), selected_.end(), static_cast<int>(i)) != selected_.end();
        // Lets libav drop unwanted packets early. read() checks the selection again, so its result
        // does not depend on the format honouring this flag.
        ctx->streams[i]->discard = wanted ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    }
}

// Returns the next wanted packet, or nothing at the end of the file. Other read errors are thrown.
std::optional<DemuxPacket> Demuxer::read() {
    AVFormatContext* ctx = require_open("read packets").input.get();
    DemuxPacket packet;
    AVPacket* raw = packet.impl_->packet.get();
    while (true) {
        const int err = read_packet(ctx, raw);
        if (err == AVERROR_EOF) return std::nullopt;
        if (err < 0) std::rethrow_exception(read_error(err, "demux read failed in " + path_, path_));
        const int index = raw->stream_index;
        bool wanted = selected_.empty() || std::find(selected_.begin(), selected_.end(), index) != selected_.end();
        // The mark concerns the packets of the seek stream. Those below skip_below_ are dropped,
        // and the first one at or above it clears the mark. Packets of other streams pass, and so
        // does one without a timestamp, which leaves the mark in place.
        if (wanted && skip_stream_ == index && raw->pts != AV_NOPTS_VALUE) {
            if (raw->pts < skip_below_) {
                wanted = false;  // before the seek target's first packet
            } else {
                skip_stream_ = -1;
            }
        }
        if (wanted) return packet;
    }
}

// libav keeps one seek point per timestamp, the last packet's, so a plain seek to a time that several
// packets share lands past all but the last of them. Seek to the time before instead (or reopen, at
// the start of the file) and drop what comes before the first packet of the time wanted.
void Demuxer::seek(int stream, std::int64_t timestamp) {
    AVFormatContext* ctx = require_open("seek").input.get();
    const auto fail = [&](int err) {
        throw RuntimeError("seek to " + std::to_string(timestamp) + " failed in " + path_ + ": " + av_error_text(err));
    };
    // The plain seek first: it also loads a cue index that the file keeps at its end.
    const int err = av_seek_frame(ctx, stream, timestamp, AVSEEK_FLAG_BACKWARD);
    if (err < 0) fail(err);
    // A mark from an earlier seek is cleared once the plain seek has worked; a failed one leaves
    // it as it was.
    skip_stream_ = -1;
    AVStream* st = stream >= 0 && stream < static_cast<int>(ctx->nb_streams) ? ctx->streams[stream] : nullptr;
    const int landing = st ? av_index_search_timestamp(st, timestamp, AVSEEK_FLAG_BACKWARD) : -1;
    // Without a valid stream or an index entry at or before the time there is nothing to refine,
    // and the plain seek stands.
    if (landing < 0) return;
    // Copied out now, because reopen() below frees the context and its index.
    const std::int64_t landing_ts = avformat_index_get_entry(st, landing)->timestamp;
    // With index entries at 0, 40 and 80, a seek to 85 lands on 80. The second seek goes to 40,
    // and read() drops packets until the first one stamped 80.
    if (landing > 0) {
        const std::int64_t before_ts = avformat_index_get_entry(st, landing - 1)->timestamp;
        const int again = av_seek_frame(ctx, stream, before_ts, AVSEEK_FLAG_BACKWARD);
        if (again < 0) fail(again);
    } else {
        // The landing is the first index entry, so no earlier one can be sought. A fresh open
        // starts reading from the beginning of the file.
        reopen();
    }
    skip_stream_ = stream;
    skip_below_ = landing_ts;
}

// Opens and claims the file anew before the old input is let go, so a failure leaves the demuxer
// usable and the file stays claimed throughout. ctx and stream pointers taken earlier are invalid
// afterwards.
void Demuxer::reopen() {
    auto fresh = std::make_unique<Impl>();
    open_recording(fresh->input, path_);
    fresh->claim = claim_for_reading(path_);
    impl_ = std::move(fresh);
    // The new context starts with default discard flags, so the selection has to be set on it
    // again.
    apply_selection();
}

}  // namespace zavo::mkv
