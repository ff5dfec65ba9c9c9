#pragma once
// What the outbound proxy lets through of an HLS playlist it relays. ffmpeg
// may open tcp and httpproxy (it reaches the proxy with them), so a playlist
// entry of either scheme would connect wherever it names, past the proxy.
// A relayed playlist is passed on line by line, and it ends, the connection
// closed, before the first line that names a URI of another scheme than
// http, https or data; ffmpeg never reads that URI.
//
// Lines end as ffmpeg ends them: at a line feed, a carriage return or a NUL.
// A line is a URI unless it begins with "#"; a tag line's URIs are its
// URI= attributes. Relative URIs resolve against the playlist's own http
// URL, so they pass.
#include <cstddef>
#include <string>
#include <string_view>

namespace mirava::outbound_proxy {

// The longest line of a relayed playlist; a longer one ends it.
inline constexpr std::size_t MAX_PLAYLIST_LINE_BYTES = 64 * 1024;

// The URI's scheme is http, https or data (in any letter case), or it has
// none (a relative reference).
bool is_fetchable_playlist_uri(std::string_view uri);

// The line (without its end) names only URIs `is_fetchable_playlist_uri`
// lets through.
bool is_fetchable_playlist_line(std::string_view line);

// One relayed body's bytes, piece by piece. A body that begins with
// "#EXTM3U" (after a UTF-8 byte order mark and white space) is checked line
// by line; any other is passed on as it comes.
class PlaylistFilter {
public:
    struct Passed {
        std::string bytes;  // to send on now (held back: a line or the body's start not yet complete)
        bool ends = false;  // the body ends after them
        bool operator==(const Passed&) const = default;
    };
    Passed pass(std::string_view piece);
    // The body has ended: what is still held back.
    Passed finish();

private:
    enum class Kind { undecided, other, playlist };
    Passed take_checked_lines();

    Kind kind_ = Kind::undecided;
    std::string held_;
    std::size_t skipping_ = 0;  // what is left of an ID3v2 tag
};

}  // namespace mirava::outbound_proxy
