// MkvMuxer and Demuxer: files written by the one and read back by the other.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "zavo/common/errors.hpp"
#include "zavo/mkv/demuxer.hpp"
#include "zavo/mkv/layout.hpp"
#include "zavo/mkv/muxer.hpp"

namespace zavo::mkv {
namespace {

namespace fs = std::filesystem;

// The process id keeps parallel runs apart, and clearing the folder removes what an earlier
// process with the same id left. Within one process each test needs a name of its own.
fs::path scratch(const std::string& name) {
    const auto dir = fs::temp_directory_path() / ("zavo_mkv_" + std::to_string(::getpid()) + "_" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// The payloads are plain text and not JPEG, which works because the bytes pass through muxer and
// demuxer without being decoded.
Payload bytes(const std::string& text) { return make_payload({text.begin(), text.end()}); }

// Times are in microseconds here, whatever time base the stream in the file uses.
struct Frame {
    std::int64_t pts_us;
    std::string data;
};

// A file laid out as the kit's recordings are: MJPEG video, a subtitle track, an attachment, tags.
void write_file(const fs::path& path, const std::vector<Frame>& frames) {
    // The order is fixed: open, then all tracks, then packets, because the muxer refuses a new
    // track once a packet has been written. Video is added first, so it becomes stream 0, followed
    // by the subtitle and the attachment.
    MkvMuxer mux;
    mux.open(path.string());
    const int video = mux.add_mjpeg_video(64, 32, layout::kMjpegPixFmt);
    const int track = mux.add_subtitle_track(layout::kCalTrackTitle);
    mux.add_attachment(layout::kAttachmentName, layout::kAttachmentMime, R"({"a": 1})");
    mux.set_tag("B_FIRST", "1");
    mux.set_tag("A_SECOND", "2");
    mux.set_tag("B_FIRST", "3");  // replaces the value
    mux.write_packet(track, bytes("{}"), 0, true, layout::kSubtitleDurationUs);
    // Frame times must not go backwards, or write_packet() throws; equal times are fine.
    for (const auto& f : frames) mux.write_packet(video, bytes(f.data), f.pts_us, true);
    mux.close();
}

// Turns stream ticks into microseconds, multiplying before dividing so the integer division loses
// as little as possible: 33 ticks of 1/1000 s give 33000. The packet must carry a time, as the
// optional is read without a check.
std::int64_t pts_us(const DemuxPacket& packet) {
    const Rational tb = packet.time_base();
    return *packet.pts() * 1000000 * tb.num / tb.den;
}

std::string text(const DemuxPacket& packet) {
    // The explicit length keeps zero bytes in the payload, which would otherwise end the string.
    return {reinterpret_cast<const char*>(packet.data()), packet.size()};
}

// Reads until the demuxer reports the end. Nothing is filtered by track, so a file with subtitles
// needs select_streams() first.
std::vector<Frame> read_video(Demuxer& demuxer) {
    std::vector<Frame> out;
    while (auto packet = demuxer.read()) out.push_back({pts_us(*packet), text(*packet)});
    return out;
}

// Frames 40 ms apart, each filled with its own letter, so a lost, swapped or mixed-up frame shows
// in the data.
std::vector<Frame> numbered_frames(int count, std::size_t size) {
    std::vector<Frame> frames;
    for (int i = 0; i < count; ++i) frames.push_back({i * 40000, std::string(size, static_cast<char>('A' + i))});
    return frames;
}

// Compares the first count expected frames, which lets a shortened file be checked against the
// full list. The two assertions keep the indexing within both vectors.
void expect_frames(const std::vector<Frame>& got, const std::vector<Frame>& expected, std::size_t count) {
    ASSERT_LE(count, expected.size());
    ASSERT_EQ(got.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ(got[i].pts_us, expected[i].pts_us) << "frame " << i;
        // Comparing to a bool keeps a failure from printing thousands of payload bytes.
        EXPECT_TRUE(got[i].data == expected[i].data) << "frame " << i;
    }
}

TEST(MkvFile, WhatTheMuxerWritesTheDemuxerReadsBack) {
    const auto path = scratch("roundtrip") / "file.mkv";
    const std::vector<Frame> frames{{0, "first"}, {33000, "second"}, {66000, "third"}};
    write_file(path, frames);

    Demuxer demuxer(path.string());
    const auto& streams = demuxer.streams();
    // The attachment is listed as a stream of its own beside the two tracks.
    ASSERT_EQ(streams.size(), 3u);
    EXPECT_EQ(streams[0].type, "video");
    EXPECT_EQ(streams[0].codec_name, "mjpeg");
    EXPECT_EQ(streams[0].width, 64);
    EXPECT_EQ(streams[0].height, 32);
    EXPECT_EQ(streams[1].type, "subtitle");
    EXPECT_EQ(streams[1].codec_name, "subrip");
    // meta() returns a pointer that is null for an absent key, so this has to stop the test before
    // the dereference below.
    ASSERT_NE(streams[1].meta(layout::kTitleKey), nullptr);
    EXPECT_EQ(*streams[1].meta(layout::kTitleKey), layout::kCalTrackTitle);
    EXPECT_EQ(streams[2].type, "attachment");
    EXPECT_EQ(streams[2].attachment_filename, layout::kAttachmentName);
    EXPECT_EQ(std::string(streams[2].attachment_data.begin(), streams[2].attachment_data.end()), R"({"a": 1})");
    EXPECT_EQ(demuxer.first_video_stream(), 0);

    // Only the two tags set by write_file() are compared, so others in the container do not
    // matter. B_FIRST appears once, with its second value.
    Tags ours;
    for (const auto& tag : demuxer.tags())
        if (tag.first == "B_FIRST" || tag.first == "A_SECOND") ours.push_back(tag);
    std::sort(ours.begin(), ours.end());  // libav reports them in an order of its own
    EXPECT_EQ(ours, (Tags{{"A_SECOND", "2"}, {"B_FIRST", "3"}}));

    // Leaves out the subtitle packet, which would otherwise turn up among the frames.
    demuxer.select_streams({0});
    expect_frames(read_video(demuxer), frames, frames.size());
    EXPECT_FALSE(demuxer.read());  // end of file stays the end

    demuxer.close();
    EXPECT_FALSE(demuxer.is_open());
    // A closed demuxer throws, which keeps it distinct from the empty result at the end of a file.
    EXPECT_THROW(demuxer.read(), RuntimeError);
    EXPECT_THROW(demuxer.seek(0, 0), RuntimeError);
    EXPECT_THROW(demuxer.tags(), RuntimeError);
}

TEST(MkvFile, SeekLandsOnTheFirstOfTheFramesSharingATime) {
    const auto path = scratch("seek") / "file.mkv";
    write_file(path, {{0, "a"}, {40000, "b1"}, {40000, "b2"}, {40000, "b3"}, {80000, "c"}, {120000, "d"}});
    Demuxer demuxer(path.string());
    demuxer.select_streams({0});
    const Rational tb = demuxer.streams()[0].time_base;
    // The conversion in the loop divides by tb.num, so the time base is checked first.
    ASSERT_TRUE(tb.usable());

    struct Case {
        std::int64_t target_us;
        std::vector<std::string> next;  // what the reads after the seek return
    };
    const Case cases[] = {
        {40000, {"b1", "b2", "b3", "c"}},
        {0, {"a", "b1"}},                  // the start of the file
        {60000, {"b1", "b2"}},             // between two times: back to the earlier one
        {120000, {"d"}},
        {80000, {"c", "d"}},
        {40000, {"b1", "b2", "b3"}},       // again, after seeking past it
    };
    // The cases share one demuxer, so each seek starts from where the previous reads stopped and
    // the list moves both forward and back.
    for (const auto& c : cases) {
        // The inverse of pts_us(): with a time base of 1/1000, 40000 us becomes tick 40.
        demuxer.seek(0, c.target_us * tb.den / (1000000LL * tb.num));
        // Reading on after the first packet shows that no frame with the same time is skipped or
        // repeated.
        for (const auto& expected : c.next) {
            const auto packet = demuxer.read();
            ASSERT_TRUE(packet) << "seek to " << c.target_us;
            EXPECT_EQ(text(*packet), expected) << "seek to " << c.target_us;
        }
    }
}

TEST(MkvFile, CutShortFileYieldsOnlyWholeFramesBeforeTheCut) {
    const auto dir = scratch("truncated");
    const auto full = dir / "full.mkv";
    // 24 frames of 5000 bytes make 120000 bytes of video, so the cuts at a half and at three
    // quarters fall among the frames, well past the header.
    const auto frames = numbered_frames(24, 5000);
    write_file(full, frames);
    std::ifstream in(full, std::ios::binary);
    const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    for (const std::size_t cut : {whole.size() * 3 / 4, whole.size() / 2, whole.size() - 1}) {
        SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(whole.size()));
        const auto path = dir / ("cut_" + std::to_string(cut) + ".mkv");
        // The temporary stream is closed at the end of this statement, so the bytes are on file
        // before the demuxer opens it.
        std::ofstream(path, std::ios::binary).write(whole.data(), static_cast<std::streamsize>(cut));
        Demuxer demuxer(path.string());
        demuxer.select_streams({0});
        std::vector<Frame> got;
        try {
            got = read_video(demuxer);
        } catch (const RuntimeError&) {
            // a read error ends the file as well; what came before must be intact
        }
        EXPECT_GT(got.size(), 0u);
        // Even the file that lacks a single byte must give up at least one frame and not hand out
        // a damaged one.
        EXPECT_LT(got.size(), frames.size());
        // The count is what was read, so this checks that those frames are an intact beginning of
        // the original list.
        expect_frames(got, frames, got.size());
    }

    // Cut inside the header: no demuxer at all.
    const auto header_only = dir / "header_only.mkv";
    std::ofstream(header_only, std::ios::binary).write(whole.data(), 64);
    EXPECT_THROW(Demuxer(header_only.string()), Error);
}

TEST(MkvMuxer, RefusalsLeaveTheFileUsable) {
    const auto dir = scratch("muxer");
    MkvMuxer missing;
    try {
        missing.open((dir / "no_such_folder" / "file.mkv").string());
        ADD_FAILURE() << "opened a file in a missing folder";
    } catch (const OSError& e) {
        // The system's error number survives in the exception, so callers can tell a missing
        // folder from other failures.
        EXPECT_EQ(e.error_number(), ENOENT);
    }
    EXPECT_FALSE(missing.is_open());

    // No packet at all: no file is left behind.
    const auto empty = dir / "empty.mkv";
    {
        MkvMuxer mux;
        mux.open(empty.string());
        mux.add_mjpeg_video(64, 32, layout::kMjpegPixFmt);
        mux.close();
    }
    EXPECT_FALSE(fs::exists(empty));

    // A file already at the path stays as it was unless a packet is written; no partial file is left.
    const auto kept = dir / "kept.mkv";
    // Five bytes, which is the size checked once the muxer has closed without a packet.
    std::ofstream(kept) << "older";
    {
        MkvMuxer mux;
        mux.open(kept.string());
        mux.add_mjpeg_video(64, 32, layout::kMjpegPixFmt);
        // While the muxer is open its output has a file of its own, apart from the target path.
        EXPECT_TRUE(fs::is_regular_file(mux.partial_path()));
        mux.close();
    }
    EXPECT_EQ(fs::file_size(kept), 5u);
    // The folder also held the muxer that wrote nothing above, so this covers the leftovers of
    // both.
    for (const auto& entry : fs::directory_iterator(dir))
        EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos) << entry.path();

    const auto path = dir / "steps.mkv";
    MkvMuxer mux;
    mux.open(path.string());
    const int video = mux.add_mjpeg_video(64, 32, layout::kMjpegPixFmt);
    // One track exists, so the next index belongs to none.
    EXPECT_THROW(mux.write_packet(video + 1, bytes("x"), 0, true), RuntimeError);
    // This first packet settles the set of tracks, which is why the subtitle track after it is
    // refused.
    mux.write_packet(video, bytes("a"), 40000, true);
    EXPECT_THROW(mux.add_subtitle_track("late"), RuntimeError);
    // Time 0 lies before the 40000 already written.
    EXPECT_THROW(mux.write_packet(video, bytes("back"), 0, true), RuntimeError);
    mux.write_packet(video, bytes("same"), 40000, true);  // equal times are accepted
    mux.write_packet(video, bytes("b"), 80000, true);
    mux.close();

    Demuxer demuxer(path.string());
    // The refused calls leave no trace: only the three accepted packets come back, in the order
    // written. Video is the sole track, so no stream has to be selected.
    expect_frames(read_video(demuxer), {{40000, "a"}, {40000, "same"}, {80000, "b"}}, 3);
}

}  // namespace
}  // namespace zavo::mkv
