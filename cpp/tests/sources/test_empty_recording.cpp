// A recording whose video stream holds no packet: looping replays must neither recurse nor spin.
#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "recording_fixtures.hpp"
#include "zavo/common/errors.hpp"
#include "zavo/common/log.hpp"
#include "zavo/sources/mkv_source.hpp"

namespace zavo::sources {
namespace {

// Video stream declared, one calibration subtitle packet, no video packet.
std::string write_frameless_recording(const std::filesystem::path& path) {
    AVFormatContext* oc = nullptr;
    EXPECT_GE(avformat_alloc_output_context2(&oc, nullptr, "matroska", path.c_str()), 0);
    AVStream* video = avformat_new_stream(oc, nullptr);
    video->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    video->codecpar->codec_id = AV_CODEC_ID_MJPEG;
    video->codecpar->width = 64;
    video->codecpar->height = 32;
    // Only a wish: avformat_write_header may replace the time base of a stream, which is why the
    // packet is rescaled further down.
    video->time_base = {1, 1000000};
    AVStream* subs = avformat_new_stream(oc, nullptr);
    subs->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
    subs->codecpar->codec_id = AV_CODEC_ID_SUBRIP;
    subs->time_base = {1, 1000000};
    av_dict_set(&subs->metadata, "title", "calibration", 0);
    EXPECT_GE(avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
    EXPECT_GE(avformat_write_header(oc, nullptr), 0);
    const char text[] = R"({"kind":"A"})";
    AVPacket* pkt = av_packet_alloc();
    // The length leaves out the terminating zero, so the payload is the bare JSON text.
    av_new_packet(pkt, static_cast<int>(std::strlen(text)));
    std::memcpy(pkt->data, text, std::strlen(text));
    // Streams are numbered in order of creation, so 1 is the subtitle stream.
    pkt->stream_index = 1;
    pkt->pts = pkt->dts = 0;
    pkt->duration = 1000;
    pkt->time_base = {1, 1000000};
    // Must come after the header is written, when subs->time_base is final. With a millisecond
    // base, the duration of 1000 us becomes 1.
    av_packet_rescale_ts(pkt, {1, 1000000}, subs->time_base);
    EXPECT_GE(av_interleaved_write_frame(oc, pkt), 0);
    av_packet_free(&pkt);
    // The trailer still writes through oc->pb, so it comes before the close, and the context is
    // freed last.
    av_write_trailer(oc);
    avio_closep(&oc->pb);
    avformat_free_context(oc);
    return path.string();
}

TEST(FramelessRecording, EveryFrameLoopReturnsNone) {
    const auto path = write_frameless_recording(testing::scratch_dir("frameless") / "every.mkv");
    MkvSource source(path, "every_frame", true, true);
    source.open();
    EXPECT_TRUE(source.frame_pts().empty());
    // With looping on, reaching the end leads back to a start that is also the end. Each call has
    // to give up and return empty.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(source.grab(0.0));
    EXPECT_THROW(source.step_one_forward(), Error);
}

TEST(FramelessRecording, RealtimeLoopRewindsWithoutSpinningAndClosesPromptly) {
    const auto path = write_frameless_recording(testing::scratch_dir("frameless") / "realtime.mkv");
    // The sink holds its own share of the counter, so the count outlives any copy of the sink.
    auto rewinds = std::make_shared<std::atomic<int>>(0);
    log::set_sink([rewinds](const log::Record& r) {
        if (r.message == "seek failed") ++*rewinds;  // the demuxer cannot seek in a file without frames
    });
    MkvSource source(path, "realtime", true, true);
    source.open();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    log::set_sink({});
    // One rewind try per poll interval (0.05 s), not thousands.
    EXPECT_GE(rewinds->load(), 2);
    // 300 ms at 50 ms each makes about 6 tries; the limits leave room for a slow machine and for
    // timing at the edges.
    EXPECT_LE(rewinds->load(), 12);
    EXPECT_FALSE(source.grab(0.05));
    const auto t = std::chrono::steady_clock::now();
    source.close();
    // The pump is still in its rewind loop here, so close has to get it out of its waiting rather
    // than let it run on.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count(), 0.5);
    EXPECT_TRUE(source.pump_exited());
}

}  // namespace
}  // namespace zavo::sources
