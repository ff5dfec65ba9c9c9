#pragma once
// The exact JSON form of the records: a compact writer (events, replies), a
// pretty writer (the two data files) and strict readers for the files.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "models/records.h"
#include "base/result.h"

namespace mirava::models {

// Lists and objects nested deeper than this are refused wherever JSON comes
// from outside (the data files, the pages' calls, the harness's request
// lines, the update feed, resolvers' answers): the readers and what copies
// their values work recursively.
inline constexpr std::size_t MAX_JSON_NESTING = 512;

// Whether lists and objects in `text` nest deeper than `limit`, brackets
// inside strings not counted; checked before a recursive reader sees the
// text. Only a well-formed text is read after this, so a text that is not
// JSON may be counted in any way.
bool json_nests_deeper_than(std::string_view text, std::size_t limit = MAX_JSON_NESTING);

// Readers: all-or-nothing; the error message names the first problem with
// its line and column.
Result<AppSettings> read_settings_json(std::string_view text);
Result<std::vector<DownloadTask>> read_download_list_json(std::string_view text);

// Pretty (two-space indent, no final line break).
std::string write_settings_json(const AppSettings& settings);
std::string write_download_list_json(const std::vector<DownloadTask>& tasks);

// Compact.
std::string write_snapshot_json(const AppStateSnapshot& snapshot);
std::string write_play_event_payload(const PlayEventPayload& payload);
std::string write_stream_kind_reply(StreamKind kind);
std::string write_variants_json(const std::vector<MediaVariant>& variants);
std::string write_prepared_stream_json(const PreparedStream& stream);
std::string write_item_json(const CastMediaItem& item);
// A JSON string literal with the escapes of the record writers.
std::string json_quote(std::string_view text);
// A "progress" value as the writers lay it out ("0.0", "0.25", "5e-6", null).
std::string write_progress_json(double progress);

}  // namespace mirava::models
