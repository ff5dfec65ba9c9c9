#pragma once
// The stream kind of a URL judged by its text alone. Every test runs on an
// ASCII-lower-cased copy and is a plain byte-sequence test.
#include <string>
#include <string_view>

#include "models/records.h"

namespace mirava::models {

bool is_flv_url(std::string_view url);
bool is_m3u8_url(std::string_view url);
bool is_live_url(std::string_view url);
// Expects text already ASCII-lower-cased.
bool has_vod_hint(std::string_view lowered_url);
StreamKind classify_stream_kind(std::string_view url);

}  // namespace mirava::models
