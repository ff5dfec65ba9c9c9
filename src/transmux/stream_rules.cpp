#include "transmux/stream_rules.h"

#include "models/records.h"
#include "base/text.h"
#include "models/url_rules.h"
#include "platform/files.h"

namespace mirava {

namespace {

Result<std::string> percent_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        const auto byte = percent_escape_at(text, i);
        if (!byte)
            return make_error("file_url.percent", std::string(BAD_PERCENT_ENCODING));
        out.push_back(*byte);
        i += 2;
    }
    return out;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string path_of_decoded(std::string s)
{
    if (!s.empty() && s[0] == '/') {
        // "/C:/x" names a drive path; the leading slash is the URL's.
        if (s.size() >= 4 && s[2] == ':' && is_ascii_letter(s[1]))
            return s.substr(1);
        return s;
    }
    if (s.size() >= 2 && s[1] == ':' && is_ascii_letter(s[0]))
        return s;
    return "//" + s;
}

}  // namespace

std::string_view playback_mode_text(PlaybackMode mode) { return mode == PlaybackMode::live ? "Live" : "Vod"; }

PlaybackMode playback_mode_for(std::string_view url, std::optional<std::string_view> stream_kind)
{
    if (stream_kind && ascii_iequal(*stream_kind, "live"))
        return PlaybackMode::live;
    if (stream_kind && ascii_iequal(*stream_kind, "vod"))
        return PlaybackMode::vod;
    return classify_stream_kind(url) == StreamKind::live ? PlaybackMode::live : PlaybackMode::vod;
}

Result<std::string> file_url_to_path(std::string_view url)
{
    constexpr std::string_view prefix = "file://";
    if (!url.starts_with(prefix))
        return make_error("file_url.scheme", std::string(ONLY_FILE_URLS));
    std::string_view rest = url.substr(prefix.size());
    rest = rest.substr(0, rest.find_first_of("?#"));
    auto decoded = percent_decode(rest);
    if (!decoded)
        return decoded.error();
    if (!is_valid_utf8(*decoded))
        return make_error("file_url.utf8", std::string(FILE_URL_NOT_UTF8));
    return path_of_decoded(std::move(*decoded));
}

Result<std::string> media_input_location(std::string_view url)
{
    if (url.starts_with("file://"))
        return file_url_to_path(url);
    return std::string(url);
}

std::vector<std::string> transmux_ffmpeg_args(const FfmpegInput& input, bool is_flv, PlaybackMode mode)
{
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
    args.insert(args.end(), input.options.begin(), input.options.end());
    args.insert(args.end(), {"-i", input.input, "-c", "copy"});
    if (is_flv)
        args.insert(args.end(), {"-bsf:v", "h264_mp4toannexb,dump_extra"});
    args.insert(args.end(), {"-f", "hls", "-hls_time", "2"});
    if (mode == PlaybackMode::vod)
        args.insert(args.end(), {"-hls_list_size", "0"});
    else
        args.insert(args.end(),
                    {"-hls_list_size", "6", "-hls_flags", "delete_segments+append_list+omit_endlist"});
    args.insert(args.end(), {"-hls_segment_filename", std::string(SEGMENT_PATTERN), std::string(PLAYLIST_NAME)});
    return args;
}

bool playlist_text_ready(std::string_view text)
{
    return text.find("#EXTM3U") != std::string_view::npos && text.find("#EXTINF") != std::string_view::npos &&
           text.find(".ts") != std::string_view::npos;
}

bool playlist_ready(const std::filesystem::path& playlist)
{
    auto text = platform::read_file(playlist);
    return text && is_valid_utf8(*text) && playlist_text_ready(*text);
}

}  // namespace mirava
