/*
 * Passes a fetched playlist to the master parser; a URL that fails the m3u8 test is not requested,
 * and a failed fetch looks the same to callers as a playlist without variants.
 */
#include "stream_analyzer/hls_variants.h"

#include "models/url_rules.h"
#include "stream_analyzer/hls_playlist.h"
#include "stream_analyzer/playlist_fetch.h"

namespace mirava::stream_analyzer {

boost::asio::awaitable<std::vector<models::MediaVariant>> detect_hls_variants(std::string url, UrlOrigin origin)
{
    if (!models::is_m3u8_url(url))
        co_return std::vector<models::MediaVariant>{};
    auto text = co_await fetch_playlist(url, origin);
    if (!text)
        co_return std::vector<models::MediaVariant>{};
    co_return parse_master_playlist(*text, url);
}

}  // namespace mirava::stream_analyzer
