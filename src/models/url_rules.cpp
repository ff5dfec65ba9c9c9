#include "models/url_rules.h"
#include "base/text.h"
#include "urls/schemes.h"

#include <array>

namespace mirava::models {
namespace {

// The hosts of the live-streaming and video sites that the program knows
// by name. The pages keep a copy of these lists: change both together (both
// are tested with the cases in tests/fixtures/url_cases.json).
constexpr std::array<std::string_view, 14> LIVE_URL_MARKERS{
    "/live/", "/hls/", "live-source", "-live.", "realtime", "real-time", "broadcast", "cctv",
    "\xE7\x9B\xB4\xE6\x92\xAD",  // the Chinese word for a live broadcast
    "twitch.tv", "youtube.com/live", "bilibili.com/live", "huya.com", "douyu.com",
};

constexpr std::array<std::string_view, 30> VOD_URL_MARKERS{
    "/video/", "/movie/", "/film/",   "/episode/", "/media/",    "/play/",     "/archive/",
    "/vod/",   "download", "vod",     "getvideo",  "videoplayback", "replay", "recorded",
    "recording", "videoid", "vid=",   "-s01e",     "-s02e",      "-season",    "-episode",
    "youtube.com/watch", "youtu.be/", "douyin.com/video", "dailymotion.com/video", "bilibili.com/video",
    "v.qq.com", "qq.com/video", "youku.com", "iqiyi.com",
};

// The streaming service whose live URLs need no other live sign: its CDN
// host fragment and its name.
constexpr std::string_view SERVICE_CDN_DOMAIN = "xhscdn.com";
constexpr std::string_view SERVICE_NAME_MARKER = "xiaohongshu";

bool contains(std::string_view text, std::string_view marker) { return text.find(marker) != std::string_view::npos; }

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& markers)
{
    for (auto marker : markers)
        if (contains(text, marker))
            return true;
    return false;
}

bool flv_lowered(std::string_view url)
{
    return contains(url, ".flv") || contains(url, "format=flv") || contains(url, "type=flv");
}

bool m3u8_lowered(std::string_view url) { return contains(url, "m3u8") || url.ends_with(".m3u"); }

bool live_lowered(std::string_view url)
{
    if ((contains(url, SERVICE_CDN_DOMAIN) || contains(url, SERVICE_NAME_MARKER)) && contains(url, "live"))
        return true;
    if (url.starts_with("rtmp://") || url.starts_with("rtsp://"))
        return true;
    if (contains_any(url, LIVE_URL_MARKERS))
        return true;
    // An on-demand sign outweighs the weak live signs below, but not the
    // strong ones above.
    if (has_vod_hint(url))
        return false;
    return contains(url, "live") || contains(url, "/stream/") || contains(url, "-stream.");
}

}  // namespace

bool is_flv_url(std::string_view url) { return flv_lowered(ascii_lower(url)); }

bool is_m3u8_url(std::string_view url) { return m3u8_lowered(ascii_lower(url)); }

bool is_live_url(std::string_view url) { return live_lowered(ascii_lower(url)); }

bool has_vod_hint(std::string_view lowered_url)
{
    const auto path = lowered_url.substr(0, lowered_url.find_first_of("?#"));
    if (path.size() >= 4) {
        for (std::string_view ending : {".mp4", ".mkv", ".avi", ".mov", ".wmv", ".flv"})
            if (path.ends_with(ending))
                return true;
        if (path.size() >= 5 && path.ends_with(".webm"))
            return true;
        for (std::string_view ending : {".3gp", ".m4v"})
            if (path.ends_with(ending))
                return true;
    }
    return contains_any(lowered_url, VOD_URL_MARKERS);
}

StreamKind classify_stream_kind(std::string_view url)
{
    const std::string lowered = ascii_lower(url);
    if (live_lowered(lowered))
        return StreamKind::live;
    if (flv_lowered(lowered) || has_vod_hint(lowered))
        return StreamKind::vod;
    if (urls::is_file_url(lowered))
        return StreamKind::vod;
    if (m3u8_lowered(lowered))
        return StreamKind::live;
    if (urls::is_http_url(lowered))
        return StreamKind::vod;
    return StreamKind::unknown;
}

}  // namespace mirava::models
