/*
 * Decides how a stream is played and turns that into ffmpeg's command line, then tells from the
 * playlist ffmpeg writes whether playback can begin. The mode comes from the stream kind and
 * chooses the playlist options. The playlist and segment names given to ffmpeg are relative, so
 * ffmpeg must run with the session folder as its working directory.
 */
#include "transmux/stream_rules.h"

#include "base/text.h"
#include "models/url_rules.h"
#include "platform/files.h"
#include "urls/file_url.h"
#include "urls/schemes.h"

namespace mirava::transmux {

namespace {

constexpr std::string_view SEGMENT_PATTERN = "segment_%05d.ts";

}  // namespace

std::string_view playback_mode_text(PlaybackMode mode) { return mode == PlaybackMode::live ? "Live" : "Vod"; }

PlaybackMode playback_mode_for(std::string_view url, models::StreamKind stream_kind)
{
    if (stream_kind == models::StreamKind::unknown)
        stream_kind = models::classify_stream_kind(url);
    return stream_kind == models::StreamKind::live ? PlaybackMode::live : PlaybackMode::vod;
}

Result<std::string> media_input_location(std::string_view url)
{
    if (urls::is_file_url(url, urls::SchemeCase::lower))
        return urls::file_url_to_path(url);
    return std::string(url);
}

std::vector<std::string> transmux_ffmpeg_args(const ffmpeg_args::FfmpegInput& input, bool is_flv, PlaybackMode mode)
{
    // Warnings too: the reason phrase of a refused request is only in one.
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "warning", "-nostdin", "-y"};
    args.insert(args.end(), input.options.begin(), input.options.end());
    args.insert(args.end(), {"-i", input.input, "-c", "copy"});
    // FLV carries H.264 with length prefixes, while MPEG-TS needs start codes; dump_extra repeats
    // the codec headers in the stream so that a player can begin at a later segment.
    if (is_flv)
        args.insert(args.end(), {"-bsf:v", "h264_mp4toannexb,dump_extra"});
    args.insert(args.end(), {"-f", "hls", "-hls_time", "2"});
    // With two-second segments, six entries cover about 12 seconds; copied video is cut only at
    // key frames, so segments can run longer.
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

}  // namespace mirava::transmux
