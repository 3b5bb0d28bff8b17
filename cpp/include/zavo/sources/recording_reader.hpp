#pragma once
// Reads the metadata a recording carries beside its video: titled JSON subtitle tracks as
// timestamped histories, and the attached files. Damaged packets or attachments are logged and
// skipped; failures of the container itself propagate.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zavo/common/json.hpp"
#include "zavo/common/log.hpp"
#include "zavo/mkv/demuxer.hpp"

namespace zavo::sources {

// The logger of the replay source and its reader.
const log::Logger& mkv_source_logger();

// One history entry; the payload's address is its identity (calibration cache key).
struct HistoryEntry {
    std::int64_t rel_us = 0;
    std::shared_ptr<const Json> payload;
};
using History = std::vector<HistoryEntry>;
using Histories = std::vector<std::pair<std::string, History>>;  // in the order of the titles asked for

// The latest entry at or before pts_us, walking in list order and stopping at the first later one.
const HistoryEntry* select_history_entry(const History& history, std::int64_t pts_us);

// One demux pass over the subtitle streams titled with one of `titles`; no pass when none is.
// Leaves the container at the end of the file when it made a pass.
Histories read_subtitle_tracks(mkv::Demuxer& container, const std::vector<std::string>& titles);

// Attachment file name -> data; later attachments replace earlier ones of the same name.
std::map<std::string, std::vector<std::uint8_t>> read_attachment_blobs(const mkv::Demuxer& container);

// The decoded JSON of one attachment, or nullopt when it is absent (silently) or malformed (warning).
std::optional<Json> parse_attachment_json(const std::map<std::string, std::vector<std::uint8_t>>& blobs,
                                          const std::string& filename);

// Strict UTF-8 check of a byte string; throws ValueError naming the first bad byte.
void require_utf8(const std::uint8_t* data, std::size_t size);
// The text with every invalid UTF-8 sequence replaced by U+FFFD (as Python's errors="replace").
std::string valid_utf8(const std::string& text);
// Parses strict UTF-8 JSON text; throws ValueError.
Json parse_json_bytes(const std::uint8_t* data, std::size_t size);

}  // namespace zavo::sources
