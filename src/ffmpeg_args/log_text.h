#pragma once
// Shortening URLs and long texts for the diagnostics log.
#include <cstddef>
#include <string>
#include <string_view>

namespace mirava {

inline constexpr std::size_t LOG_URL_MAX_CHARS = 240;

// The first `max_chars` characters (Unicode scalar values) and "..." when
// anything was cut.
std::string truncate_with_ellipsis(std::string_view text, std::size_t max_chars);

// The query replaced by "?..." (it may carry tokens), then cut to 240.
std::string url_for_log(std::string_view url);

}  // namespace mirava
