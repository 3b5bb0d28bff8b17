/*
 * Replays recordings made by ffmpeg and checks what a reader of MkvSource sees. In every_frame
 * mode each grab advances the file on the calling thread, so results are exact; in realtime mode a
 * pump thread paces frames into callbacks and a slot, so those tests measure time with tolerances.
 * The fixture writes a short file with histories, tags and an attachment, and a long plain one,
 * once for the whole suite. Hooks run after a packet is read let tests place a seek or a failure
 * at an exact packet.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "recording_fixtures.hpp"
#include "sources/mkv_seams.hpp"
#include "zavo/common/errors.hpp"
#include "zavo/common/log.hpp"
#include "zavo/sources/mkv_source.hpp"

namespace zavo::sources {
namespace {

using Clock = std::chrono::steady_clock;

// Installs the replay pump's after-read seam for one scope.
struct AfterRead {
    // The hook is global to the process, so one may be installed at a time. Copying is forbidden
    // because the end of a copy would remove the hook too early.
    explicit AfterRead(std::function<void()> hook) { seams::set_mkv_after_read(std::move(hook)); }
    ~AfterRead() { seams::set_mkv_after_read({}); }
    AfterRead(const AfterRead&) = delete;
    AfterRead& operator=(const AfterRead&) = delete;
};
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Stands in for a calibration: the source never looks inside one, it only keeps and compares it.
struct TestCalibration {
    explicit TestCalibration(Json d) : dict(std::move(d)) {}
    Json dict;
};

CalibrationPtr as_calibration(std::shared_ptr<TestCalibration> test) {
    // The address is read before the move empties test. The result shares ownership of the
    // TestCalibration but points at it under a foreign type, so it may be compared and cast back,
    // never used as a Calibration.
    auto* address = reinterpret_cast<calibration::Calibration*>(test.get());
    return CalibrationPtr(std::move(test), address);
}

struct CountingBuilder {
    std::shared_ptr<std::atomic<int>> builds = std::make_shared<std::atomic<int>>(0);
    CalibrationBuilder fn() const {
        // The returned function keeps its own share of the counter and does not depend on this
        // object staying alive.
        auto counter = builds;
        return [counter](const Json& d) -> CalibrationPtr {
            // Stands for a calibration that cannot be built; a dict without the key builds
            // normally.
            if (const Json* bad = d.find("bad"); bad && bad->as_bool()) throw ValueError("unusable calibration dict");
            ++*counter;
            return as_calibration(std::make_shared<TestCalibration>(d));
        };
    }
};

std::string kind_of(const CalibrationPtr& c) {
    if (!c) return "none";
    // Valid just for pointers made by as_calibration, whose cast this undoes, and for dicts that
    // have a "kind".
    return reinterpret_cast<const TestCalibration*>(c.get())->dict.find("kind")->as_string();
}

class Recorder : public FanoutCallback {
public:
    void operator()(const RawFramePtr& frame) override {
        // The pump thread calls this while the test thread takes a snapshot, so both lock, and the
        // snapshot is a copy.
        std::lock_guard<std::mutex> lock(mutex);
        frames.push_back({frame->pts_us, Clock::now()});
    }
    std::vector<std::pair<std::int64_t, Clock::time_point>> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return frames;
    }
    std::mutex mutex;
    std::vector<std::pair<std::int64_t, Clock::time_point>> frames;
};

class MkvSourceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = testing::scratch_dir("source");
        testing::FfmpegRecording rec;
        rec.frames = 10;
        // At 30 fps the frames lie at 0, 33, 67, 100 ms and so on up to 300. B starts exactly on
        // frame 3, and C on frame 6.
        rec.calibration = {{0, R"({"kind":"A"})"}, {100, R"({"kind":"B"})"}, {200, R"({"kind":"C","bad":true})"}};
        // 150 ms falls between frame 4 (133 ms) and frame 5 (167 ms), so the change first shows at
        // frame 5.
        rec.camera_state = {{0, R"({"exposure":5})"}, {150, R"({"exposure":7})"}};
        // Name and serial differ from those in the tags below, so a test can tell which of the two
        // was used.
        rec.camera_info = R"({"serial_number":"S","sku":"SKU-1","model_name":"M","base_calibration":{"kind":"base"}})";
        rec.tags = {{"CAMERA_NAME", "N"},          {"CAMERA_SERIAL", "T"},
                    {"FPS_TARGET", "30.0"},        {"CAPTURE_MODE", "2560x720@30/MJPG"},
                    {"RECORD_T0_HOST_MONOTONIC_NS", "5040"}, {"RECORD_T0_UNIX_EPOCH_NS", "1.5e9"}};
        small = rec.write(dir, "small.mkv").string();

        testing::FfmpegRecording longer;
        // 90 frames last three seconds, enough to seek far ahead and still have frames to play.
        longer.frames = 90;
        long_file = longer.write(dir, "long.mkv").string();
    }
    static inline std::filesystem::path dir;
    static inline std::string small;
    static inline std::string long_file;
};

TEST_F(MkvSourceTest, OpenReadsTagsIdentityHistoriesAndIndex) {
    CountingBuilder builder;
    MkvSource source(small, "every_frame", false, true, builder.fn());
    // The base calibration comes from the attachment and is there before open; until a frame is
    // read it is also the active one.
    EXPECT_EQ(kind_of(source.base_calibration()), "base");
    EXPECT_EQ(source.active_calibration(), source.base_calibration());
    EXPECT_EQ(*source.t0_monotonic_ns(), 0);  // before open

    const CameraInfo info = source.open();
    EXPECT_EQ(info.camera_name, "M");
    EXPECT_EQ(info.camera_serial, "S");
    EXPECT_EQ(info.sku, std::optional<std::string>("SKU-1"));
    EXPECT_EQ(info.width, 64);
    EXPECT_EQ(info.height, 32);
    EXPECT_FALSE(info.is_live);
    EXPECT_EQ(info.clock_domain, "linux_monotonic");
    EXPECT_EQ(*source.t0_monotonic_ns(), 5040);
    // The tag holds "1.5e9", which is not a plain integer, and reads as 0 instead of failing the
    // open.
    EXPECT_EQ(*source.t0_utc_ns(), 0);
    EXPECT_EQ(source.mode_slug(), std::optional<std::string>("2560x720@30/MJPG"));
    EXPECT_EQ(source.fourcc(), "MJPG");
    // The pts is in microseconds: 5040 + 2 * 1000 = 7040.
    EXPECT_EQ(*source.pts_to_monotonic_ns(2), 7040);
    const auto index = source.frame_pts();
    ASSERT_EQ(index.size(), 10u);
    // The file keeps whole milliseconds, so 33.33 ms is stored as 33 and comes back as 33000 us.
    EXPECT_EQ(index[1], 33000);
    // C counts too, although building it throws: the history holds what was recorded, not what
    // could be built.
    EXPECT_EQ(source.calibration_history()->size(), 3u);
    EXPECT_EQ(source.current_camera_state()->find("exposure")->as_int(), 5);
    EXPECT_EQ(source.camera_controls_snapshot()->find("exposure")->as_int(), 5);
    EXPECT_FALSE(source.pump_alive());
}

TEST_F(MkvSourceTest, EveryFrameReplayWalksHistoriesAndLoops) {
    CountingBuilder builder;
    MkvSource source(small, "every_frame", true, true, builder.fn());
    source.open();
    std::vector<std::string> kinds;
    CalibrationPtr first_a;
    for (int i = 0; i < 10; ++i) {
        const auto frame = source.grab(0.0);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->sequence, i + 1);
        EXPECT_EQ(frame->source_frame_idx, std::optional<std::int64_t>(i));
        if (i == 0) first_a = source.active_calibration();
        if (i == 2) {
            // Compares pointers, so an equal calibration built anew for each frame would fail
            // here.
            EXPECT_EQ(source.active_calibration(), first_a);  // same object within a span
        }
        kinds.push_back(kind_of(source.active_calibration()));
    }
    // Frames at 0..67 ms use A, from 100 ms B; C (200 ms) fails to build and B stays.
    EXPECT_EQ(kinds, (std::vector<std::string>{"A", "A", "A", "B", "B", "B", "B", "B", "B", "B"}));
    EXPECT_EQ(source.current_camera_state()->find("exposure")->as_int(), 7);
    const auto wrapped = source.grab(0.0);
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(wrapped->pts_us, 0);
    // The sequence runs on across the loop while the time stamp starts over, so readers can still
    // tell new frames from old ones.
    EXPECT_EQ(wrapped->sequence, 11);
    EXPECT_EQ(kind_of(source.active_calibration()), "A");
    EXPECT_EQ(source.active_calibration(), first_a);  // served from the cache, not rebuilt
}

TEST_F(MkvSourceTest, EveryFrameEndPauseAndSteps) {
    MkvSource source(small, "every_frame", false, true);
    source.open();
    // Without looping, an empty result marks the end, and the call after it must give the same
    // answer.
    while (source.grab(0.0)) {
    }
    EXPECT_FALSE(source.grab(0.0));
    source.pause();
    const auto t = Clock::now();
    // A seek while paused lets exactly one frame through, here frame 3 at 100 ms.
    source.seek_relative_us(100000);
    const auto after_seek = source.grab(5.0);
    ASSERT_TRUE(after_seek);
    EXPECT_EQ(after_seek->pts_us, 100000);
    EXPECT_FALSE(source.grab(5.0));  // paused again: about 0.05 s, not the time-out
    EXPECT_LT(seconds_since(t), 1.0);
    source.step_one_backward();
    EXPECT_EQ(source.current_idx(), 2);
    // Frame 2 is due at 66.67 ms, stored rounded as 67.
    EXPECT_EQ(source.grab(0.0)->pts_us, 67000);
    source.step_one_forward();
    // Each step moves the position at once, from 2 to 3 to 4, without waiting for a grab. The next
    // grab then shows frame 4.
    source.step_one_forward();  // back to back: two frames
    EXPECT_EQ(source.current_idx(), 4);
    EXPECT_EQ(source.grab(0.0)->source_frame_idx, std::optional<std::int64_t>(4));
}

TEST_F(MkvSourceTest, NotOpenAndNoIndexErrors) {
    // The last argument turns the frame index off. Playing still works, but steps have nothing to
    // count by and frames carry no index.
    MkvSource source(small, "every_frame", false, false);
    EXPECT_THROW(source.grab(0.0), RuntimeError);
    EXPECT_THROW(source.seek_relative_us(0), RuntimeError);
    source.open();
    EXPECT_TRUE(source.frame_pts().empty());
    EXPECT_THROW(source.step_one_forward(), RuntimeError);
    EXPECT_FALSE(source.grab(0.0)->source_frame_idx);
    source.close();
    // Closing twice is allowed and leaves the source closed.
    source.close();
    EXPECT_THROW(source.grab(0.0), RuntimeError);
    EXPECT_THROW((MkvSource(small, "live")), ValueError);
}

TEST_F(MkvSourceTest, SecondOpenStartsClean) {
    CountingBuilder builder;
    MkvSource source(long_file, "realtime", false, true, builder.fn());
    source.open();
    source.open();  // as after a failed first call: one index, one pump
    EXPECT_EQ(source.frame_pts().size(), 90u);
    auto recorder = std::make_shared<Recorder>();
    source.add_fanout(recorder);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    source.close();
    const auto frames = recorder->snapshot();
    ASSERT_GE(frames.size(), 5u);
    // Two pumps sharing the callback, or an index read twice, would show up as repeated or
    // backward time stamps.
    for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_GT(frames[i].first, frames[i - 1].first);
    // 400 ms at 30 fps gives about 12 frames, and two pumps would give about 24.
    EXPECT_LE(frames.size(), 20u);  // one pump at 30 fps, not two
}

TEST_F(MkvSourceTest, RealtimePacingPauseSeekAndEnd) {
    MkvSource source(small, "realtime", false, true);
    auto recorder = std::make_shared<Recorder>();
    // Added before open, so that not even the first frame is missed.
    source.add_fanout(recorder);
    source.open();
    while (!source.is_paused()) std::this_thread::sleep_for(std::chrono::milliseconds(10));  // auto-pause at end
    auto frames = recorder->snapshot();
    // Callbacks get all ten frames although nobody grabs; the slot keeps just the newest.
    ASSERT_EQ(frames.size(), 10u);
    for (std::size_t i = 1; i < frames.size(); ++i) {
        const double due = (frames[i].first - frames[0].first) / 1e6;
        const double got = std::chrono::duration<double>(frames[i].second - frames[0].second).count();
        EXPECT_NEAR(got, due, 0.04) << "frame " << i;  // paced, not bursting; generous for loaded machines
    }
    EXPECT_TRUE(source.grab(0.0));  // the last frame waits in the slot
    EXPECT_FALSE(source.grab(0.1));
    source.resume();
    EXPECT_FALSE(source.grab(0.2));  // parked: resume alone plays nothing
    source.pause();
    // The pump is parked at the end of the file. The seek wakes it, and being paused it delivers
    // the one frame at the target.
    source.seek_relative_us(33000);
    const auto shown = source.grab(2.0);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->pts_us, 33000);
    EXPECT_FALSE(source.grab(0.2));  // still paused
    const auto t = Clock::now();
    source.close();
    EXPECT_LT(seconds_since(t), 0.5);
    EXPECT_TRUE(source.pump_exited());
}

// A seek that lands between a packet's read and its pacing: the stale packet must not become the
// pacing anchor (a crawl after a forward seek, a burst after a backward one).
TEST_F(MkvSourceTest, SeekBetweenReadAndPacingKeepsTheNewPositionOnSchedule) {
    struct Case { int at_read; std::int64_t target_us; };
    // The 5th read is the frame at 133 ms, followed by a jump ahead to 2 s; the 40th is the one at
    // 1300 ms, followed by a jump back to 0.1 s.
    for (const Case c : {Case{5, 2000000}, Case{40, 100000}}) {
        MkvSource source(long_file, "realtime", false, true);
        std::atomic<int> reads{0};
        std::atomic<bool> seeked{false};
        MkvSource* self = &source;
        const AfterRead hook([&reads, &seeked, self, c] {
            // Runs on the pump thread, after the read and before the pacing. The equality makes it
            // seek once per case.
            if (++reads == c.at_read) {
                self->seek_relative_us(static_cast<double>(c.target_us));  // the packet just read is now stale
                seeked = true;
            }
        });
        auto recorder = std::make_shared<Recorder>();
        source.open();
        while (!seeked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Added after the seek, so frames played on the way there are not recorded. A stale packet
        // let through now would come first and fail the check on the front frame.
        source.add_fanout(recorder);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        source.close();
        const auto frames = recorder->snapshot();
        ASSERT_GE(frames.size(), 6u) << "target " << c.target_us;
        EXPECT_GE(frames.front().first, c.target_us);  // nothing from before the seek
        // Frames from the new position follow their own timestamps: no crawl, no burst. A crawl or a
        // burst moves most frames off schedule; a busy machine delays only a few.
        std::vector<double> lateness;
        for (const auto& [pts_us, at] : frames) {
            // Lateness is measured from the first recorded frame: how long after it this one came,
            // less how long after it this one was due.
            const double due = (pts_us - frames[0].first) / 1e6;
            lateness.push_back(std::chrono::duration<double>(at - frames[0].second).count() - due);
        }
        std::vector<double> sorted = lateness;
        std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
        // The median is the reference, not the first frame. If just that one came 50 ms late, all
        // others would read -0.05, the median too, and a single frame would count as off.
        const double typical = sorted[sorted.size() / 2];
        const auto on_schedule = std::count_if(lateness.begin(), lateness.end(), [typical](double l) {
            return std::abs(l - typical) <= 0.04;
        });
        // At least four fifths, written without division: of 12 frames 10 pass (50 against 48) and
        // 9 do not (45).
        EXPECT_GE(on_schedule * 5, static_cast<long>(lateness.size()) * 4)
            << "target " << c.target_us << ": " << on_schedule << " of " << lateness.size() << " frames on schedule";
    }
}

TEST_F(MkvSourceTest, CloseWhileAnotherThreadGrabsEveryFrame) {
    // The race has no fixed timing, so it is tried repeatedly. Looping keeps the reader busy until
    // the close.
    for (int round = 0; round < 20; ++round) {
        MkvSource source(small, "every_frame", true, false);
        source.open();
        std::atomic<bool> done{false};
        std::thread reader([&] {
            while (!done) {
                try {
                    source.grab(0.0);
                } catch (const RuntimeError&) {
                    return;  // "MkvSource not open" once closed
                }
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        source.close();
        done = true;
        reader.join();
    }
}

TEST_F(MkvSourceTest, CalibrationCacheIsBoundedAndClearedOnOpen) {
    const auto local = testing::scratch_dir("cache");
    testing::FfmpegRecording rec;
    rec.frames = 20;
    // Rounds i / 30 s to the nearest millisecond, as the frame times are: i = 2 gives 2015 / 30 =
    // 67. Each of the first 18 frames thus starts a calibration of its own.
    for (int i = 0; i < 18; ++i) rec.calibration.push_back({(i * 1000 + 15) / 30, "{\"kind\":\"k" + std::to_string(i) + "\"}"});
    const auto path = rec.write(local, "many.mkv").string();
    CountingBuilder builder;
    MkvSource source(path, "every_frame", false, true, builder.fn());
    source.open();
    for (int i = 0; i < 17; ++i) source.grab(0.0);
    EXPECT_EQ(source.calibration_cache_size(), 17u);
    source.grab(0.0);  // the 18th entry empties the full cache first
    // Going back to 1 rather than staying at 17 shows that the whole cache is emptied, not its
    // oldest entry replaced.
    EXPECT_EQ(source.calibration_cache_size(), 1u);
    EXPECT_EQ(kind_of(source.active_calibration()), "k17");
    source.open();
    EXPECT_EQ(source.calibration_cache_size(), 0u);
}

TEST(DecodePayload, YuyvNeedsTheExactLength) {
    RawFrame raw;
    // YUYV takes two bytes per pixel: 8 * 2 * 2 = 32 bytes. A height of 3 would need 48, so the
    // same payload is refused with an empty image.
    raw.payload = make_payload(std::vector<std::uint8_t>(8 * 2 * 2, 128));
    EXPECT_EQ(decode_payload_to_bgr("YUYV", raw, 8, 2).size(), cv::Size(8, 2));
    EXPECT_TRUE(decode_payload_to_bgr("YUYV", raw, 8, 3).empty());
    EXPECT_TRUE(decode_payload_to_bgr("YUYV", raw, 0, 0).empty());
    EXPECT_TRUE(decode_payload_to_bgr("MJPG", raw, 8, 2).empty());
    RawFrame odd;
    odd.payload = make_payload(std::vector<std::uint8_t>(7 * 2 * 2, 128));
    // Two YUYV pixels share their colour values, so an odd width leaves half a pair. The length
    // matches at 28 bytes, and just the absence of an exception is required.
    EXPECT_NO_THROW(decode_payload_to_bgr("YUYV", odd, 7, 2));
}

}  // namespace
}  // namespace zavo::sources

namespace zavo::sources {
namespace {

TEST_F(MkvSourceTest, PumpCrashIsLoggedOnceAndGrabStopsWaiting) {
    auto crashes = std::make_shared<std::atomic<int>>(0);
    log::set_sink([crashes](const log::Record& r) {
        // Asks for the exception text as well, so a bare message without the cause would not
        // count.
        if (r.message == "MkvSource pump thread crashed" && !r.exc_text.empty()) ++*crashes;
    });
    MkvSource source(long_file, "realtime", false, true);
    std::atomic<int> reads{0};
    const AfterRead hook([&reads] {
        // Thrown on the pump thread at the third read, after two frames have been handed over. It
        // must end the pump, not the process.
        if (++reads == 3) throw RuntimeError("demuxer failure");
    });
    source.open();
    while (!source.pump_exited()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    log::set_sink({});
    EXPECT_EQ(crashes->load(), 1);
    EXPECT_TRUE(source.grab(0.0));  // the frame left in the slot, once
    const auto t = Clock::now();
    // The long limit shows the difference: a grab that did not notice the ended pump would sit
    // here for five seconds.
    EXPECT_FALSE(source.grab(5.0));  // then None at once
    EXPECT_LT(seconds_since(t), 0.5);
    EXPECT_TRUE(source.is_open());  // the source stays open
    source.close();
}

}  // namespace
}  // namespace zavo::sources
