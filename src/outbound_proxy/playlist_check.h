#pragma once
// What the outbound proxy lets through of an HLS playlist it relays. ffmpeg
// may open tcp and httpproxy (it reaches the proxy with them), so a playlist
// entry of either scheme would connect wherever it names, past the proxy.
// A relayed body that ffmpeg would read as a playlist is read whole before
// it is passed on, and refused when any of its lines names a URI of another
// scheme than http or https: ffmpeg never sees that URI.
//
// Lines end as ffmpeg ends them: at a line feed, a carriage return or a NUL.
// A line is a URI unless it begins with "#"; a tag line's URIs are its
// URI= attributes. Relative URIs resolve against the playlist's own http
// URL, so they pass.
#include <cstddef>
#include <string_view>

namespace mirava::outbound_proxy {

// The most of a playlist (or of the ID3v2 tags before it) the proxy holds
// to check it; a longer one is refused.
inline constexpr std::size_t MAX_CHECKED_PLAYLIST_BYTES = 8 * 1024 * 1024;

enum class BodyStart { incomplete, playlist, other };

// Whether a body's first bytes (all of it when `ended`) make ffmpeg read it
// as an HLS playlist: "#EXTM3U" after any ID3v2 tags (which ffmpeg skips
// before it looks), a UTF-8 byte order mark and white space. `incomplete`
// while more bytes could still decide it.
BodyStart body_start(std::string_view first_bytes, bool ended);

// The URI's scheme is http or https (in any letter case), or it has none (a
// relative reference).
bool is_fetchable_playlist_uri(std::string_view uri);

// Every line of the playlist names only URIs `is_fetchable_playlist_uri`
// lets through.
bool is_fetchable_playlist(std::string_view playlist);

}  // namespace mirava::outbound_proxy
