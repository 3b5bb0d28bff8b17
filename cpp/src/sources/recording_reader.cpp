/*
 * Reads the side data of a recording: timed JSON events from subtitle tracks and named attachment
 * blobs. Packets become History entries with a time in microseconds, which select_history_entry
 * later searches for the state in force at a frame. JSON from both sources goes through
 * parse_json_bytes, which checks the UTF-8 before parsing. A payload that fails to parse is logged
 * and left out, so one damaged event or attachment does not stop the rest from loading.
 */
#include "zavo/sources/recording_reader.hpp"

#include <exception>
#include <set>
#include <string_view>

#include "zavo/common/errors.hpp"
#include "zavo/common/log_util.hpp"
#include "zavo/mkv/layout.hpp"
#include "zavo/mkv/timestamps.hpp"
#include "zavo/common/immortal.hpp"

namespace zavo::sources {

const log::Logger& mkv_source_logger() {
    static const auto& logger = immortal(log::Logger("zavo_camera_sdk.mkv_source"));
    return logger;
}

// Returns the last entry at or before pts_us, or null when the history is empty or starts later.
// The scan stops at the first later entry, so entries must be in ascending rel_us order: with
// times 0, 100 and 200, a pts_us of 150 picks 100. The pointer refers into `history` and lasts
// only as long as that entry does.
const HistoryEntry* select_history_entry(const History& history, std::int64_t pts_us) {
    const HistoryEntry* chosen = nullptr;
    for (const auto& entry : history) {
        if (entry.rel_us > pts_us) break;
        chosen = &entry;
    }
    return chosen;
}

namespace {

// Length of the valid UTF-8 sequence starting at data[i], or 0 when none starts there.
std::size_t utf8_sequence_length(const std::uint8_t* data, std::size_t size, std::size_t i) {
    const std::uint8_t c = data[i];
    if (c < 0x80) return 1;
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    // Lead bytes C0 and C1 are left out because they could only start an overlong form of an ASCII
    // character.
    if (c >= 0xC2 && c <= 0xDF) { extra = 1; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { extra = 2; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { extra = 3; cp = c & 0x07; }
    else return 0;
    // The last continuation byte sits at i + extra, so a sequence cut off by the end of the data
    // is refused before it is read.
    if (i + extra >= size) return 0;
    for (std::size_t k = 1; k <= extra; ++k) {
        if ((data[i + k] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (data[i + k] & 0x3F);
    }
    // The lead byte alone does not rule out bad values: E0 80 AF decodes to 0x2F, which is
    // overlong, ED A0 80 to the surrogate 0xD800, and F4 90 80 80 to 0x110000, past the last code
    // point.
    const bool overlong = (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return extra + 1;
}

}  // namespace

std::string valid_utf8(const std::string& text) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8_sequence_length(data, text.size(), i);
        if (n == 0) {
            // One replacement character (U+FFFD) stands for each bad byte, and the scan resumes at
            // the very next byte. A three-byte sequence cut to E2 82 therefore gives two of them.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}

void require_utf8(const std::uint8_t* data, std::size_t size) {
    std::size_t i = 0;
    auto fail = [&](std::size_t pos) {
        throw ValueError("'utf-8' codec can't decode byte 0x" +
                         std::string(1, "0123456789abcdef"[data[pos] >> 4]) +
                         std::string(1, "0123456789abcdef"[data[pos] & 0xF]) + " in position " +
                         std::to_string(pos) + ": invalid utf-8");
    };
    while (i < size) {
        const std::size_t n = utf8_sequence_length(data, size, i);
        // fail() throws, so the loop never goes on with a step of zero.
        if (n == 0) fail(i);
        i += n;
    }
}

Json parse_json_bytes(const std::uint8_t* data, std::size_t size) {
    require_utf8(data, size);
    return Json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
}

Histories read_subtitle_tracks(mkv::Demuxer& container, const std::vector<std::string>& titles) {
    Histories result;
    // Each requested title gets an entry up front, in the order given, so a title without a track
    // comes back with an empty history rather than being absent.
    for (const auto& title : titles) result.emplace_back(title, History{});
    const std::set<std::string> wanted(titles.begin(), titles.end());

    std::map<int, std::string> title_of_stream;
    std::vector<int> selected;
    for (const auto& st : container.streams()) {
        if (st.type != "subtitle") continue;
        const std::string* title = st.meta(mkv::layout::kTitleKey);
        if (!title || !wanted.count(*title)) continue;
        title_of_stream[st.index] = *title;
        selected.push_back(st.index);
    }
    if (selected.empty()) return result;

    const auto& logger = mkv_source_logger();
    // Reading consumes the container up to its end; a caller that wants other packets from it
    // afterwards has to reposition it.
    container.select_streams(selected);
    while (auto packet = container.read()) {
        // Packets without a decoding timestamp are passed over before their payload is looked at.
        if (!packet->dts()) continue;
        const auto found = title_of_stream.find(packet->stream_index());
        if (found == title_of_stream.end()) continue;
        const std::string& title = found->second;

        std::int64_t rel_us = 0;
        try {
            const auto pts = packet->pts();
            if (!pts) throw ValueError("subtitle packet has no presentation timestamp");
            rel_us = mkv::ticks_to_us(*pts, packet->time_base());
        } catch (...) {
            log::log_once(logger, "mkv.pts_fallback." + title,
                          "subtitle %s: pts conversion failed — event(s) timestamped 0 (history order may be wrong)",
                          {log::arg(title)}, std::current_exception());
            rel_us = 0;
        }

        Json payload;
        try {
            payload = parse_json_bytes(packet->data(), packet->size());
        } catch (const std::exception& e) {
            logger.warning("subtitle %s: bad packet at pts=%s (skipped): %s", title, packet->pts(), std::string(e.what()));
            continue;
        }
        for (auto& [name, history] : result) {
            // Entries are appended in read order without sorting, and tracks that share a title
            // feed the same history.
            if (name == title) history.push_back({rel_us, std::make_shared<const Json>(std::move(payload))});
        }
    }
    return result;
}

std::map<std::string, std::vector<std::uint8_t>> read_attachment_blobs(const mkv::Demuxer& container) {
    std::map<std::string, std::vector<std::uint8_t>> blobs;
    for (const auto& st : container.streams()) {
        if (st.type != "attachment") continue;
        if (st.attachment_filename.empty() || st.attachment_data.empty()) continue;
        // When two attachments end up with the same name, the later one replaces the earlier.
        blobs[valid_utf8(st.attachment_filename)] = st.attachment_data;  // names reach Python as str
    }
    return blobs;
}

std::optional<Json> parse_attachment_json(const std::map<std::string, std::vector<std::uint8_t>>& blobs,
                                          const std::string& filename) {
    const auto found = blobs.find(filename);
    // An absent attachment returns nullopt silently; one that is present but does not parse
    // returns the same after a warning.
    if (found == blobs.end()) return std::nullopt;
    try {
        return parse_json_bytes(found->second.data(), found->second.size());
    } catch (const std::exception& e) {
        mkv_source_logger().warning("attachment %s parse failed (non-fatal): %s", filename, std::string(e.what()));
        return std::nullopt;
    }
}

}  // namespace zavo::sources
