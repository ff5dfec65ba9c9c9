#pragma once
// HLS playlists as text: master or media, the variants of a master with
// their display labels, and whether a media playlist is on demand or live.
// Pure functions; lines are split at "\n" and trimmed of Unicode blanks,
// tags are compared ASCII upper-cased. A URI line is resolved against the
// playlist's own URL by urls::resolve_reference.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/records.h"

namespace mirava::stream_analyzer {

using AttributeMap = std::map<std::string, std::string>;

bool is_master_playlist(std::string_view text);
std::optional<std::string> first_variant_url(std::string_view text, std::string_view base);
AttributeMap parse_attribute_list(const std::vector<std::string>& items);
std::vector<models::MediaVariant> parse_master_playlist(std::string_view text, std::string_view base);
models::StreamKind classify_media_playlist(std::string_view text);

// "720p", "800 kbps", "2.5 Mbps" or "Quality {position}".
std::string variant_label(std::optional<std::uint64_t> bandwidth, std::optional<std::uint32_t> height,
                          std::size_t position);

}  // namespace mirava::stream_analyzer
