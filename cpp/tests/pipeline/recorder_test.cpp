// MkvRecorder core: files read back through libav, crash clean-up, queue and text helpers.
#include <gtest/gtest.h>

#include <limits>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include <dirent.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "zavo/common/errors.hpp"
#include "zavo/mkv/layout.hpp"
#include "zavo/pipeline/recorder.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace layout = zavo::mkv::layout;

// A YUYV frame of this size takes two bytes per pixel: 320 * 90 * 2 = 57600 bytes, the length the
// raw and transcoding tests work with.
constexpr int kWidth = 320;
constexpr int kHeight = 90;

// Names the folder after the running test and empties it first, so a file from an earlier run
// cannot satisfy a read-back. Call it inside a test, where gtest has a current test, and once per
// test: a second call deletes what was written after the first.
fs::path temp_dir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    fs::path dir = fs::temp_directory_path() / "zavo_recorder_tests" / (std::string(info->test_suite_name()) + "_" + info->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Encodes a single-colour picture, so the shade is all that tells one test frame from another.
zavo::Payload jpeg_frame(int shade) {
    cv::Mat img(kHeight, kWidth, CV_8UC3, cv::Scalar(shade, 255 - shade, 128));
    std::vector<std::uint8_t> bytes;
    cv::imencode(".jpg", img, bytes);
    return zavo::make_payload(std::move(bytes));
}

zavo::RawFramePtr frame(zavo::Payload payload, std::int64_t pts_us) {
    auto f = std::make_shared<zavo::RawFrame>();
    f->payload = std::move(payload);
    f->pts_us = pts_us;
    return f;
}

// The smallest configuration the tests share. With no capture_mode_slug set, a YUYV source stays
// raw; the two camera info keys come back as the attachment in the layout test.
zavo::pipeline::MkvRecorderConfig config_for(const fs::path& path, const std::string& fourcc = "MJPG") {
    zavo::pipeline::MkvRecorderConfig cfg;
    cfg.path = path.string();
    cfg.width = kWidth;
    cfg.height = kHeight;
    cfg.clock_domain = "linux_monotonic";
    cfg.camera_info_payload = zavo::Json(zavo::Json::Object{{"serial_number", "SN1"}, {"sku", "K1"}});
    cfg.source_fourcc = fourcc;
    return cfg;
}

// The anchor is in nanoseconds while frame times are in microseconds. With an anchor of 40 and a
// first frame at 900000, the recording's start tag is 40 + 900000 * 1000 = 900000040.
zavo::pipeline::T0Provider fixed_anchor(std::int64_t ns) {
    return [ns] { return std::optional<std::int64_t>(ns); };
}

// For tests that do not look at the camera_state track.
zavo::pipeline::CameraStateProvider no_state() {
    return [] { return zavo::Json(); };
}

// The count includes the entries "." and ".." and the descriptor opendir itself holds. That
// surplus is the same on each call, so compare two results with each other and do not read one as
// the true number.
int open_fd_count() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// One packet as stored: `stream` is the container's stream index and the time is converted to
// milliseconds from the start of the file.
struct ReadPacket {
    int stream;
    std::int64_t pts_ms;
    bool key;
    std::string data;
};

// What libav reads back from a recording.
struct ReadBack {
    // Both lists leave out attachment streams, so a position here equals a packet's stream number
    // just as long as the attachment comes after the tracks. Tests rely on 0 for video, 1 for
    // calibration and 2 for camera state.
    std::vector<std::string> codecs;
    std::vector<std::string> titles;
    std::string video_tag;
    int width = 0;
    int height = 0;
    std::string attachment_name, attachment_mime, attachment;
    std::map<std::string, std::string> tags;
    std::vector<ReadPacket> packets;
};

// Opens the file with libav's own demuxer, so the checks do not depend on the recorder's view of
// what it wrote. A file that cannot be opened is reported as a non-fatal failure and yields an
// empty result, so the calling test carries on.
ReadBack read_back(const fs::path& path) {
    ReadBack out;
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) {
        ADD_FAILURE() << "libav cannot open " << path;
        return out;
    }
    avformat_find_stream_info(ctx, nullptr);
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        AVStream* st = ctx->streams[i];
        const AVCodecParameters* par = st->codecpar;
        // libav exposes an attachment as a stream whose content lies in the codec parameters'
        // extradata. It has no packets, and its length must be passed along because the bytes are
        // not a terminated string.
        if (par->codec_type == AVMEDIA_TYPE_ATTACHMENT) {
            if (auto* e = av_dict_get(st->metadata, "filename", nullptr, 0)) out.attachment_name = e->value;
            if (auto* e = av_dict_get(st->metadata, "mimetype", nullptr, 0)) out.attachment_mime = e->value;
            out.attachment.assign(reinterpret_cast<const char*>(par->extradata), par->extradata_size);
            continue;
        }
        out.codecs.push_back(avcodec_get_name(par->codec_id));
        auto* title = av_dict_get(st->metadata, "title", nullptr, 0);
        out.titles.push_back(title ? title->value : "");
        if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
            char tag[AV_FOURCC_MAX_STRING_SIZE] = {0};
            av_fourcc_make_string(tag, par->codec_tag);
            // A zero tag means the stream carries no fourcc; it becomes an empty string instead of
            // four printed zero bytes.
            out.video_tag = par->codec_tag ? tag : "";
            out.width = par->width;
            out.height = par->height;
        }
    }
    // Passing the previous entry back with an empty key and AV_DICT_IGNORE_SUFFIX steps through
    // the whole dictionary; the null start value asks for the first entry.
    const AVDictionaryEntry* e = nullptr;
    while ((e = av_dict_get(ctx->metadata, "", e, AV_DICT_IGNORE_SUFFIX))) out.tags[e->key] = e->value;
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(ctx, pkt) >= 0) {
        const AVRational tb = ctx->streams[pkt->stream_index]->time_base;
        // The bytes are copied here because the unref below gives up the packet's buffer.
        out.packets.push_back({pkt->stream_index, av_rescale_q(pkt->pts, tb, AVRational{1, 1000}),
                               (pkt->flags & AV_PKT_FLAG_KEY) != 0,
                               std::string(reinterpret_cast<const char*>(pkt->data), pkt->size)});
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&ctx);
    return out;
}

// Keeps the order in which the packets were read, so index i is the i-th packet of that stream in
// the file.
std::vector<ReadPacket> on_stream(const ReadBack& rb, int stream) {
    std::vector<ReadPacket> out;
    for (const auto& p : rb.packets)
        if (p.stream == stream) out.push_back(p);
    return out;
}

std::string bytes_of(const zavo::Payload& p) { return std::string(reinterpret_cast<const char*>(p->data()), p->size()); }

TEST(MkvRecorderFile, MjpegLayoutTagsTracksAndAttachmentReadBackThroughLibav) {
    // The folder "nested" does not exist yet, so the recorder has to create it before it can open
    // the file.
    const fs::path path = temp_dir() / "nested" / "rec.mkv";
    auto cfg = config_for(path);
    cfg.capture_mode_slug = "160x90@15/MJPG/stereo";
    cfg.camera_name = "Cam";
    cfg.camera_serial = "SN1";
    cfg.fps_target = 15;
    cfg.camera_controls = zavo::Json(zavo::Json::Object{{"gain", 2.0}});
    int state_calls = 0;
    zavo::pipeline::MkvRecorder rec(cfg, fixed_anchor(40), [&state_calls] {
        ++state_calls;
        return zavo::Json(zavo::Json::Object{{"exposure", 100.0}});
    });
    rec.start();
    const std::vector<zavo::Payload> payloads{jpeg_frame(10), jpeg_frame(90), jpeg_frame(200)};
    // The first frame's time becomes zero, so these are stored at 0, 33 and 67 ms.
    const std::int64_t pts[] = {900000, 933000, 967000};
    rec.write_calibration_update(std::string("{\"early\":1}"), 800000);  // before the first frame: dropped
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(rec.feed(frame(payloads[i], pts[i])));
        if (i == 1) rec.write_calibration_update(zavo::Json(zavo::Json::Object{{"k", 0.5}}), 940000);
    }
    const zavo::pipeline::RecordingResult result = rec.stop();
    EXPECT_FALSE(result.error);
    EXPECT_EQ(result.frames, 3);
    // Counts the video payloads alone; calibration and camera state text add nothing.
    EXPECT_EQ(result.bytes, static_cast<std::int64_t>(payloads[0]->size() + payloads[1]->size() + payloads[2]->size()));
    // The span from first to last frame, 967000 - 900000 = 67000 us, with no allowance for how
    // long the last frame is shown.
    EXPECT_DOUBLE_EQ(result.duration_s, 0.067);
    EXPECT_EQ(rec.metadata_dropped(), 1);
    EXPECT_EQ(state_calls, 1);  // first frame only: the rest came within a second

    const ReadBack rb = read_back(path);
    EXPECT_EQ(rb.codecs, (std::vector<std::string>{"mjpeg", "subrip", "subrip"}));
    EXPECT_EQ(rb.titles, (std::vector<std::string>{"", "calibration", "camera_state"}));
    EXPECT_EQ(rb.width, kWidth);
    EXPECT_EQ(rb.height, kHeight);
    EXPECT_EQ(rb.attachment_name, layout::kAttachmentName);
    EXPECT_EQ(rb.attachment_mime, "application/json");
    // The attachment is indented by two spaces, while the JSON on the subtitle tracks is compact.
    EXPECT_EQ(rb.attachment, "{\n  \"serial_number\": \"SN1\",\n  \"sku\": \"K1\"\n}");

    EXPECT_EQ(rb.tags.at("RECORDING_SCHEMA_VERSION"), "3");
    EXPECT_EQ(rb.tags.at("CAMERA_NAME"), "Cam");
    EXPECT_EQ(rb.tags.at("CAMERA_SERIAL"), "SN1");
    EXPECT_EQ(rb.tags.at("FPS_TARGET"), "15.0");
    EXPECT_EQ(rb.tags.at("CAPTURE_CLOCK_DOMAIN"), "linux_monotonic");
    EXPECT_EQ(rb.tags.at("CAPTURE_MODE"), "160x90@15/MJPG/stereo");
    EXPECT_EQ(rb.tags.at("RECORD_T0_HOST_MONOTONIC_NS"), std::to_string(40 + 1000 * 900000LL));
    // Wall-clock values differ on each run, so the tags are compared with what the recorder
    // reports instead of constants.
    EXPECT_EQ(rb.tags.at("RECORD_T0_UNIX_EPOCH_NS"), std::to_string(*rec.t0_utc_ns()));
    EXPECT_EQ(rb.tags.at("RECORD_STARTED_AT_ISO"), rec.record_started_iso());

    const auto video = on_stream(rb, 0);
    ASSERT_EQ(video.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        // Equal bytes show that MJPG frames go into the file without being encoded again.
        EXPECT_EQ(video[i].data, bytes_of(payloads[i]));
        EXPECT_TRUE(video[i].key);
    }
    EXPECT_EQ(video[0].pts_ms, 0);
    EXPECT_EQ(video[1].pts_ms, 33);
    EXPECT_EQ(video[2].pts_ms, 67);

    const auto cal = on_stream(rb, 1);
    ASSERT_EQ(cal.size(), 1u);
    EXPECT_EQ(cal[0].data, "{\"k\":0.5}");
    // The update was stamped 940000 and the first frame 900000, which puts it at 40 ms on the same
    // time line as the video.
    EXPECT_EQ(cal[0].pts_ms, 40);

    const auto state = on_stream(rb, 2);
    ASSERT_EQ(state.size(), 2u);  // the seed, then the first snapshot, both at 0
    // The seed is camera_controls from the configuration; the second packet is the provider's
    // single answer.
    EXPECT_EQ(state[0].data, "{\"gain\":2.0}");
    EXPECT_EQ(state[1].data, "{\"exposure\":100.0}");
    EXPECT_EQ(state[0].pts_ms, 0);
    EXPECT_EQ(state[1].pts_ms, 0);
}

// The lower-case fourcc is accepted as YUYV, and with no mode slug the frames stay raw.
TEST(MkvRecorderFile, RawYuyvIsTaggedYuy2AndWrongSizedFramesAreDropped) {
    const fs::path path = temp_dir() / "raw.mkv";
    zavo::pipeline::MkvRecorder rec(config_for(path, "yuyv"), fixed_anchor(0), no_state());
    EXPECT_FALSE(rec.transcodes_yuyv_to_mjpeg());
    rec.start();
    const std::size_t full = static_cast<std::size_t>(kWidth) * kHeight * 2;
    // A raw frame must have exactly the expected size: one byte short and two bytes long are both
    // dropped. Frames 0 and 3 remain, so the second stored packet has time 3 * 50000 us = 150 ms.
    const std::size_t sizes[] = {full, full - 1, full + 2, full};
    for (int i = 0; i < 4; ++i)
        rec.feed(frame(zavo::make_payload(std::vector<std::uint8_t>(sizes[i], static_cast<std::uint8_t>(i))), i * 50000));
    const auto result = rec.stop();
    EXPECT_EQ(result.frames, 2);
    const ReadBack rb = read_back(path);
    EXPECT_EQ(rb.codecs[0], "rawvideo");
    EXPECT_EQ(rb.video_tag, "YUY2");
    const auto video = on_stream(rb, 0);
    ASSERT_EQ(video.size(), 2u);
    EXPECT_EQ(video[1].pts_ms, 150);
    EXPECT_EQ(video[1].data.size(), full);
}

// The source delivers YUYV but the slug names MJPG, so the recorder encodes. Unlike the raw path,
// this one accepts an overlong frame after cutting it; a short one is still dropped because pixels
// would be missing.
TEST(MkvRecorderFile, YuyvForAnMjpgModeIsEncodedToJpeg) {
    const fs::path path = temp_dir() / "transcoded.mkv";
    auto cfg = config_for(path, "YUYV");
    cfg.capture_mode_slug = "160x90@30/MJPG/stereo";
    zavo::pipeline::MkvRecorder rec(cfg, fixed_anchor(0), no_state());
    EXPECT_TRUE(rec.transcodes_yuyv_to_mjpeg());
    rec.start();
    const std::size_t full = static_cast<std::size_t>(kWidth) * kHeight * 2;
    rec.feed(frame(zavo::make_payload(std::vector<std::uint8_t>(full, 128)), 0));
    rec.feed(frame(zavo::make_payload(std::vector<std::uint8_t>(full - 1, 128)), 33000));  // too short
    rec.feed(frame(zavo::make_payload(std::vector<std::uint8_t>(full + 7, 128)), 66000));  // cut to size
    const auto result = rec.stop();
    EXPECT_EQ(result.frames, 2);
    const ReadBack rb = read_back(path);
    EXPECT_EQ(rb.codecs[0], "mjpeg");
    const auto video = on_stream(rb, 0);
    ASSERT_EQ(video.size(), 2u);
    // `bytes` counts the encoded JPEG data that reached the file, not the 57600 bytes of each
    // input frame.
    EXPECT_EQ(result.bytes, static_cast<std::int64_t>(video[0].data.size() + video[1].data.size()));
    // FF D8 is the marker that opens a JPEG image.
    EXPECT_EQ(video[0].data.substr(0, 2), "\xFF\xD8");
    // The dropped frame leaves a gap: the next one keeps its own time and is not moved up to 33
    // ms.
    EXPECT_EQ(video[1].pts_ms, 66);
}

// Relative to the first frame the four arrive at 0, -100, 100 and 50 ms. The second and fourth lie
// before the last stored frame, so they count as dropped and their sizes stay out of `bytes`.
TEST(MkvRecorderFile, BackwardsFrameIsRefusedAndCountedAsDropped) {
    const fs::path path = temp_dir() / "backwards.mkv";
    zavo::pipeline::MkvRecorder rec(config_for(path), fixed_anchor(0), no_state());
    rec.start();
    const auto a = jpeg_frame(1), b = jpeg_frame(2), c = jpeg_frame(3);
    rec.feed(frame(a, 1000000));
    rec.feed(frame(c, 900000));   // right after a packet at 0: libav alone would store it without a time
    rec.feed(frame(b, 1100000));
    rec.feed(frame(c, 1050000));  // goes back in time
    const auto result = rec.stop();
    EXPECT_EQ(result.frames, 2);
    EXPECT_EQ(result.dropped, 2);
    EXPECT_EQ(result.bytes, static_cast<std::int64_t>(a->size() + b->size()));
    EXPECT_EQ(on_stream(read_back(path), 0).size(), 2u);
}

// Crashes at every stage leave no descriptor open and a file that is finished as far as it got.
TEST(MkvRecorderCrash, CrashFreesEveryResourceAndFinishesAWrittenHeader) {
    const fs::path dir = temp_dir();
    struct Case {
        const char* name;
        std::string fourcc;
        zavo::pipeline::T0Provider t0;
        bool header_written;
        const char* error;
    };
    // Reset for each case, because the provider below throws on its second call within one
    // recording.
    int calls = 0;
    zavo::pipeline::CameraStateProvider interrupting = [&calls]() -> zavo::Json {
        if (++calls > 1) throw zavo::ForeignError(zavo::ErrorKind::Runtime, "KeyboardInterrupt", "", "", true);
        return zavo::Json();
    };
    const Case cases[] = {
        {"fourcc", "H264", fixed_anchor(0), false,
         "ValueError: unsupported source_fourcc 'H264'; supported: 'MJPG', 'YUYV'"},
        {"anchor", "MJPG", [] { return std::optional<std::int64_t>(); }, false,
         "RuntimeError: t0_monotonic_ns_provider returned None at first-frame time — source's monotonic anchor is "
         "not yet established"},
        {"interrupt", "MJPG", fixed_anchor(0), true, "KeyboardInterrupt: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls = 0;
        const fs::path path = dir / (std::string(c.name) + ".mkv");
        // Taken before the recorder exists, so a descriptor left open by any part of it shows up
        // in the later comparison.
        const int fds_before = open_fd_count();
        zavo::pipeline::MkvRecorderConfig cfg = config_for(path, c.fourcc);
        zavo::pipeline::RecorderTimings timings;
        // With a period of zero the second frame asks for the camera state again, and that second
        // call is what throws. With the default period the 40 ms between frames would not trigger
        // it.
        timings.camera_state_period_s = 0.0;
        zavo::pipeline::MkvRecorder rec(cfg, c.t0, interrupting);
        rec.start(timings);
        rec.feed(frame(jpeg_frame(5), 0));
        rec.feed(frame(jpeg_frame(6), 40000));
        // The recorder must end by itself here. Calling stop() first would mix an ordinary stop
        // with the crash under test.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (rec.is_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        ASSERT_FALSE(rec.is_running());
        // is_running() can be false while the writer thread is still at work, as the stop that
        // times out shows. Descriptors can be counted just after the writer is known to be done.
        ASSERT_TRUE(rec.wait_writer(5s));
        EXPECT_EQ(rec.status().error.value_or(""), c.error);
        // A crashed recorder makes stop() throw, whereas a stop that times out returns a result
        // with `error` set.
        EXPECT_THROW(rec.stop(), zavo::RuntimeError);
        EXPECT_EQ(open_fd_count(), fds_before);
        if (c.header_written) {
            const ReadBack rb = read_back(path);  // trailer written: a complete, readable file
            EXPECT_EQ(on_stream(rb, 0).size(), 2u);  // both frames went out before the interrupt
            EXPECT_EQ(rb.tags.count("RECORDING_SCHEMA_VERSION"), 1u);
        }
    }
}

TEST(MkvRecorderLifecycle, StopThatTimesOutReportsAnIncompleteFile) {
    const fs::path path = temp_dir() / "slow.mkv";
    // Declared before the recorder, so it outlives the callback that the writer thread may still
    // be running.
    std::atomic<bool> release{false};
    zavo::pipeline::MkvRecorder rec(config_for(path), fixed_anchor(0), [&release] {
        while (!release.load()) std::this_thread::sleep_for(5ms);
        return zavo::Json();
    });
    rec.start();
    rec.feed(frame(jpeg_frame(1), 0));
    // The provider holds the writer inside the first frame, so 0.2 seconds pass without the file
    // being closed.
    const auto result = rec.stop(0.2);
    ASSERT_TRUE(result.error);
    EXPECT_NE(result.error->find("file may be incomplete"), std::string::npos);
    EXPECT_FALSE(rec.is_running());
    release = true;
    EXPECT_TRUE(rec.wait_writer(5s));  // the writer still closes the file by itself
    EXPECT_EQ(on_stream(read_back(path), 0).size(), 1u);
}

// Infinity fits no integer clock duration, so it needs its own check: it must mean waiting without
// a limit, and the result must carry no error.
TEST(MkvRecorderLifecycle, AnInfiniteStopTimeOutWaitsForTheWriter) {
    const fs::path path = temp_dir() / "patient.mkv";
    std::atomic<bool> entered{false}, release{false};
    zavo::pipeline::MkvRecorder rec(config_for(path), fixed_anchor(0), [&] {
        entered = true;
        while (!release.load()) std::this_thread::sleep_for(5ms);
        return zavo::Json();
    });
    rec.start();
    rec.feed(frame(jpeg_frame(1), 0));
    // Waits until the writer is held, then 200 ms more, so that stop() has most likely begun to
    // wait before the flag is set.
    std::thread releaser([&] {
        while (!entered.load()) std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(200ms);
        release = true;
    });
    const auto result = rec.stop(std::numeric_limits<double>::infinity());
    releaser.join();
    EXPECT_EQ(result.error.value_or(""), "");
    EXPECT_EQ(result.frames, 1);
}

// The state provider holds the writer on the first frame, which keeps the queue from draining
// while the test fills it.
TEST(MkvRecorderLifecycle, FullQueueDropsAndCounts) {
    const fs::path path = temp_dir() / "full.mkv";
    std::atomic<bool> entered{false}, release{false};
    zavo::pipeline::MkvRecorderConfig cfg = config_for(path);
    cfg.max_queue = 2;
    zavo::pipeline::MkvRecorder rec(cfg, fixed_anchor(0), [&] {
        entered = true;
        while (!release.load()) std::this_thread::sleep_for(2ms);
        return zavo::Json();
    });
    rec.start();
    const auto payload = jpeg_frame(9);
    rec.feed(frame(payload, 0));
    while (!entered.load()) std::this_thread::sleep_for(2ms);
    // The first frame has already left the queue. With room for two, frames 1 and 2 are accepted
    // and frames 3, 4 and 5 are refused, which gives queued = 2 and dropped = 3.
    int queued = 0;
    for (int i = 1; i <= 5; ++i) queued += rec.feed(frame(payload, i * 40000)) ? 1 : 0;
    // Calibration updates are refused by the same full queue but have a counter of their own, so
    // the frame count stays at 3.
    EXPECT_FALSE(rec.write_calibration_update(std::string("{}"), 10));
    EXPECT_EQ(queued, 2);
    EXPECT_EQ(rec.status().dropped, 3);
    EXPECT_EQ(rec.metadata_dropped(), 1);
    release = true;
    const auto result = rec.stop();
    // The frame the writer was holding plus the two that were queued.
    EXPECT_EQ(result.frames, 3);
    EXPECT_EQ(result.dropped, 3);
}

TEST(RecorderText, TranscodeDecisionIsoTimeAndOneDecimalText) {
    struct Case {
        const char* fourcc;
        const char* slug;
        bool transcode;
    };
    // Encoding is wanted just for a YUYV source whose slug has MJPG as a whole part, in either
    // letter case. "MJPGX" does not match, and an empty slug leaves the frames raw.
    const Case cases[] = {{"YUYV", "1280x720@30/MJPG/stereo", true}, {"YUYV", "1280x720@30/mjpg", true},
                          {"YUYV", "1280x720@30/YUYV/stereo", false}, {"YUYV", "", false},
                          {"MJPG", "1280x720@30/MJPG", false},         {"YUYV", "MJPGX/stereo", false}};
    for (const Case& c : cases) EXPECT_EQ(zavo::pipeline::yuyv_needs_jpeg(c.fourcc, c.slug), c.transcode) << c.slug;
    // The input is microseconds since the Unix epoch. A fraction is written with six digits,
    // keeping the leading zero of 043125, and is left out altogether when it is zero.
    EXPECT_EQ(zavo::pipeline::iso_utc(1797376282043125LL), "2026-12-15T23:11:22.043125+00:00");
    EXPECT_EQ(zavo::pipeline::iso_utc(1797376282000000LL), "2026-12-15T23:11:22+00:00");
    EXPECT_EQ(zavo::pipeline::one_decimal_text(15), "15.0");
    EXPECT_EQ(zavo::pipeline::one_decimal_text(7.5), "7.5");
}

}  // namespace
