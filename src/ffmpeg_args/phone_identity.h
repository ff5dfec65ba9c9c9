#pragma once
// Who the media requests claim to be: a phone browser, with the service's
// web origin for Xiaohongshu media, and the service's CDN names that pick
// the direct path.
#include <string_view>

namespace mirava::ffmpeg_args {

inline constexpr std::string_view MOBILE_USER_AGENT =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148";
inline constexpr std::string_view PHONE_ACCEPT_LANGUAGE = "zh-CN,zh;q=0.9,en;q=0.8";

inline constexpr std::string_view SERVICE_CDN_DOMAIN = "xhscdn.com";
inline constexpr std::string_view SERVICE_CDN_MARKER = "xhscdn";
inline constexpr std::string_view SERVICE_NAME_MARKER = "xiaohongshu";
inline constexpr std::string_view SERVICE_WEB_ORIGIN = "https://www.xiaohongshu.com";

// Public resolvers that answer the DNS JSON form at these paths.
inline constexpr std::string_view PRIMARY_DOH_HOST = "dns.google";
inline constexpr std::string_view SECONDARY_DOH_HOST = "cloudflare-dns.com";

}  // namespace mirava::ffmpeg_args
