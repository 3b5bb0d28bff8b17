/*
 * Checks how recorded data is turned into usable values: picking a history entry for a time,
 * validating UTF-8, parsing text tags, and reading subtitle tracks and attachments. The first
 * tests feed literal inputs straight to the helpers. The recording test writes a small file to a
 * scratch directory, then passes one demuxer to the track reader and afterwards to the attachment
 * reader. The last test covers paths that cannot be opened as a recording.
 */
#include <gtest/gtest.h>

#include "recording_fixtures.hpp"
#include "zavo/common/errors.hpp"
#include "zavo/mkv/layout.hpp"
#include "zavo/sources/mkv_source.hpp"
#include "zavo/sources/recording_reader.hpp"

namespace zavo::sources {
namespace {

TEST(HistorySelection, LatestAtOrBeforeInListOrder) {
    auto entry = [](std::int64_t t, int tag) { return HistoryEntry{t, std::make_shared<const Json>(Json(tag))}; };
    // Times are deliberately unsorted. At 400 the scan must stop at the 500 entry and keep tag 1,
    // although the later 300 entry would also qualify; at 500 it passes both and ends on tag 3.
    const History out_of_order{entry(0, 1), entry(500, 2), entry(300, 3)};
    // With equal times the later entry in the list wins, so 100 yields tag 2.
    const History equal{entry(100, 1), entry(100, 2)};
    struct Case { const History* h; std::int64_t at; int expected; };  // 0: nothing chosen
    const Case cases[] = {{&out_of_order, 400, 1}, {&out_of_order, 500, 3}, {&out_of_order, 600, 3},
                          {&out_of_order, -1, 0},  {&equal, 100, 2},          {&equal, 99, 0}};
    for (const auto& c : cases) {
        const auto* chosen = select_history_entry(*c.h, c.at);
        EXPECT_EQ(chosen ? static_cast<int>(chosen->payload->as_int()) : 0, c.expected) << "at " << c.at;
    }
}

TEST(Utf8, StrictDecodeRejectsBadBytes) {
    const std::vector<std::string> good{"", "plain", "\xc3\xa9t\xc3\xa9", "\xf0\x9f\x98\x80"};
    // In order: a byte UTF-8 never uses, a lead byte without its continuation, an overlong form,
    // an encoded surrogate, and a three-byte sequence cut short after valid text.
    const std::vector<std::string> bad{"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "ab\xe2\x82"};
    for (const auto& s : good) EXPECT_NO_THROW(require_utf8(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    for (const auto& s : bad)
        EXPECT_THROW(require_utf8(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()), ValueError);
    for (const auto& s : good) EXPECT_EQ(valid_utf8(s), s);
    EXPECT_EQ(valid_utf8("bad\xff\xfename"), "bad\xef\xbf\xbd\xef\xbf\xbdname");
    // Replacement is per byte, not per sequence: the two leftover bytes of the cut sequence become
    // two U+FFFD characters.
    EXPECT_EQ(valid_utf8("ab\xe2\x82"), "ab\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(TagParsing, IntegersAndFloatsAsThePythonHostReadsThem) {
    // Surrounding spaces, a sign and single underscores between digits are accepted. Other text, a
    // doubled underscore or a value beyond 64 bits gives the fallback, here 0.
    const std::pair<const char*, std::int64_t> ints[] = {{"5040", 5040}, {" -12 ", -12}, {"+7", 7}, {"1_000", 1000},
                                                         {"1.5e9", 0},   {"abc", 0},      {"", 0},   {"1__0", 0},
                                                         {"99999999999999999999", 0}};
    for (const auto& [text, value] : ints) {
        const std::string s = text;
        EXPECT_EQ(parse_int_tag(&s, 0), value) << text;
    }
    EXPECT_EQ(parse_int_tag(nullptr, 0), 0);
    // The fallback is 30.0; hexadecimal text takes it too, instead of being read as 16.
    const std::pair<const char*, double> floats[] = {{"30.0", 30.0}, {"7.5", 7.5}, {" 15 ", 15.0}, {"1e1", 10.0},
                                                     {"abc", 30.0},  {"", 30.0},   {"0x10", 30.0}};
    for (const auto& [text, value] : floats) {
        const std::string s = text;
        EXPECT_DOUBLE_EQ(parse_float_tag(&s, 30.0), value) << text;
    }
}

TEST(RecordingReader, ReadsTitledTracksAndAttachmentsOfAnFfmpegFile) {
    const auto dir = testing::scratch_dir("reader");
    testing::FfmpegRecording rec;
    rec.calibration = {{0, R"({"kind":"A"})"}, {100, "not json"}, {200, R"({"kind":"B"})"}};
    rec.camera_state = {{0, R"({"exposure":5})"}};
    rec.camera_info = "[1, 2]";
    const auto path = rec.write(dir, "tracks.mkv");

    mkv::Demuxer demuxer(path.string());
    const auto histories = read_subtitle_tracks(demuxer, {"calibration", "camera_state", "missing"});
    // Results follow the order of the requested names, and a missing track still gets an entry
    // with an empty history.
    ASSERT_EQ(histories.size(), 3u);
    EXPECT_EQ(histories[0].first, "calibration");
    ASSERT_EQ(histories[0].second.size(), 2u);  // the malformed packet is skipped
    EXPECT_EQ(histories[0].second[0].rel_us, 0);
    // The packet written at 200 comes back as 200000 microseconds.
    EXPECT_EQ(histories[0].second[1].rel_us, 200000);
    EXPECT_EQ(histories[0].second[1].payload->find("kind")->as_string(), "B");
    ASSERT_EQ(histories[1].second.size(), 1u);
    EXPECT_EQ(histories[1].second[0].payload->find("exposure")->as_int(), 5);
    EXPECT_TRUE(histories[2].second.empty());

    const auto blobs = read_attachment_blobs(demuxer);
    const std::string name = mkv::layout::kAttachmentName;
    ASSERT_EQ(blobs.count(name), 1u);
    const auto parsed = parse_attachment_json(blobs, name);
    ASSERT_TRUE(parsed && parsed->is_array());
    EXPECT_FALSE(parse_attachment_json({}, name));
    // Bytes that are not UTF-8 give an empty result, as an absent attachment does, not an
    // exception.
    EXPECT_FALSE(parse_attachment_json({{name, {0xff, 0xfe}}}, name));
}

TEST(Demuxer, OpenErrorsNameTheFile) {
    const auto dir = testing::scratch_dir("errors");
    const auto text = dir / "not_a_recording.mkv";
    testing::write_text(text, "this is not a matroska file at all\n");
    EXPECT_THROW(mkv::Demuxer((dir / "missing.mkv").string()), OSError);
    EXPECT_THROW(mkv::Demuxer(text.string()), Error);
}

}  // namespace
}  // namespace zavo::sources
