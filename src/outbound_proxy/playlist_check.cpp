/*
 * Judges a relayed body by its bytes alone, in two stages. body_start works on a growing prefix of
 * the body and can be asked again with more bytes while its answer is incomplete. Once the whole
 * playlist is held, is_fetchable_playlist cuts it into lines and puts each URI found there through
 * the scheme test. No state is kept between calls, so each one starts again from the first byte.
 */
#include "outbound_proxy/playlist_check.h"

#include <optional>
#include <string>

#include "base/text.h"

namespace mirava::outbound_proxy {

namespace {

constexpr std::string_view PLAYLIST_START = "#EXTM3U";
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
constexpr std::size_t ID3_HEADER_BYTES = 10;

bool is_line_end(char c) { return c == '\n' || c == '\r' || c == '\0'; }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool is_scheme_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

std::string_view without_leading_blanks(std::string_view text)
{
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    return text;
}

// The length of the ID3v2 tag the bytes begin with, as ffmpeg reads it
// (and skips it) before any demuxer; 0 when they begin with none, nothing
// while fewer than a header's bytes are there.
std::optional<std::size_t> id3_tag_length(std::string_view bytes)
{
    constexpr std::string_view MAGIC = "ID3";
    if (bytes.size() < MAGIC.size())
        return MAGIC.starts_with(bytes) ? std::nullopt : std::optional<std::size_t>(0);
    if (!bytes.starts_with(MAGIC))
        return 0;
    if (bytes.size() < ID3_HEADER_BYTES)
        return std::nullopt;
    // Plain char may be signed, which would break the comparison with 0xff and the shifts below.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    if (byte(3) == 0xff || byte(4) == 0xff || ((byte(6) | byte(7) | byte(8) | byte(9)) & 0x80) != 0)
        return 0;
    // The size is four groups of seven bits and leaves out the header: bytes 0, 0, 2, 1 give 2 *
    // 128 + 1 = 257, so 267 with the header and 277 with a footer too.
    std::size_t length = (std::size_t(byte(6)) << 21) | (std::size_t(byte(7)) << 14) | (std::size_t(byte(8)) << 7) |
                         std::size_t(byte(9));
    length += ID3_HEADER_BYTES;
    if (byte(3) == 4 && (byte(5) & 0x10) != 0)
        length += ID3_HEADER_BYTES;  // a footer
    return length;
}

}  // namespace

bool is_fetchable_playlist_uri(std::string_view uri)
{
    uri = without_leading_blanks(uri);
    std::size_t n = 0;
    while (n < uri.size() && is_scheme_char(uri[n]))
        ++n;
    if (n == 0 || n == uri.size() || uri[n] != ':')
        return true;  // no scheme: relative to the playlist's URL
    const std::string scheme = ascii_lower(uri.substr(0, n));
    return scheme == "http" || scheme == "https";
}

namespace {

bool is_fetchable_playlist_line(std::string_view line)
{
    line = without_leading_blanks(line);
    if (line.empty())
        return true;
    if (line.front() != '#')
        return is_fetchable_playlist_uri(line);
    // Every URI= attribute, quoted or not, in any letter case.
    const std::string lower = ascii_lower(line);
    // Offsets found in the lowered copy index the original line, so both must have the same
    // length.
    for (std::size_t at = lower.find("uri="); at != std::string::npos; at = lower.find("uri=", at + 1)) {
        std::string_view value = line.substr(at + 4);
        if (!value.empty() && value.front() == '"')
            value.remove_prefix(1);
        if (!is_fetchable_playlist_uri(value))
            return false;
    }
    return true;
}

}  // namespace

bool is_fetchable_playlist(std::string_view playlist)
{
    std::size_t line_start = 0;
    // The pass at i == size() checks a last line that has no line end. The empty line between "\r"
    // and "\n" passes.
    for (std::size_t i = 0; i <= playlist.size(); ++i) {
        if (i < playlist.size() && !is_line_end(playlist[i]))
            continue;
        if (!is_fetchable_playlist_line(playlist.substr(line_start, i - line_start)))
            return false;
        line_start = i + 1;
    }
    return true;
}

BodyStart body_start(std::string_view bytes, bool ended)
{
    // Tags may follow one another; a nonzero length is at least 10, so each round shortens the
    // bytes.
    for (;;) {
        const auto tag = id3_tag_length(bytes);
        if (!tag)
            return ended ? BodyStart::other : BodyStart::incomplete;
        if (*tag == 0)
            break;
        if (*tag > bytes.size())
            return ended ? BodyStart::other : BodyStart::incomplete;
        bytes.remove_prefix(*tag);
    }
    if (bytes.starts_with(BYTE_ORDER_MARK))
        bytes.remove_prefix(BYTE_ORDER_MARK.size());
    else if (!ended && BYTE_ORDER_MARK.starts_with(bytes))
        return BodyStart::incomplete;
    bytes = without_leading_blanks(bytes);
    if (bytes.starts_with(PLAYLIST_START))
        return BodyStart::playlist;
    // Empty bytes are a prefix too, so a body of only white space stays incomplete until it ends.
    if (!ended && PLAYLIST_START.starts_with(bytes))
        return BodyStart::incomplete;
    return BodyStart::other;
}

}  // namespace mirava::outbound_proxy
