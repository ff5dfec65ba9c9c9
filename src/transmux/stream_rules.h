#pragma once
// The rules of a stream playback session that need no I/O: its mode, the
// text ffmpeg gets as input, the ffmpeg command line and the readiness test
// of the playlist.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ffmpeg_args/ffmpeg_input.h"
#include "base/result.h"
#include "models/records.h"

namespace mirava::transmux {

inline constexpr std::string_view UNSUPPORTED_STREAM_SOURCE = "This media URL is not a supported stream source.";
inline constexpr std::string_view PLAYLIST_NAME = "stream.m3u8";

// Live: a sliding playlist of six segments; Vod: every segment kept.
enum class PlaybackMode { live, vod };

// "Live" or "Vod", as log lines write it.
std::string_view playback_mode_text(PlaybackMode mode);

// A known kind wins; unknown leaves it to the URL rules (where unknown plays
// as Vod).
PlaybackMode playback_mode_for(std::string_view url, models::StreamKind stream_kind);

// What ffmpeg reads: a file URL's path (urls::file_url_to_path, with its
// errors), any other URL unchanged.
Result<std::string> media_input_location(std::string_view url);

// ffmpeg's arguments (without the program) for one session.
std::vector<std::string> transmux_ffmpeg_args(const ffmpeg_args::FfmpegInput& input, bool is_flv, PlaybackMode mode);

// True once the playlist lists a finished segment.
bool playlist_text_ready(std::string_view text);
// The same for the file; a missing, unreadable or non-UTF-8 file is not ready.
bool playlist_ready(const std::filesystem::path& playlist);

}  // namespace mirava::transmux
