#pragma once
// Fetching HLS playlists and the request settings the analyzer uses for
// every request it makes (playlists and probes).
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include "http_client/http_client.h"
#include "base/result.h"

namespace mirava::stream_analyzer {

inline constexpr std::string_view ANALYZER_USER_AGENT =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/115 Safari/537.36";
inline constexpr std::size_t PLAYLIST_MAX_BYTES = 524288;

// Who handed us the URL. A LAN peer's URL (and every URL it leads to: a
// redirect, a playlist's variant) must not make this machine request its
// own services, which a peer could not reach itself.
enum class UrlOrigin { user, lan_peer };

// The client settings of every analyzer request.
http_client::ClientOptions analyzer_client_options(UrlOrigin origin = UrlOrigin::user);

// The playlist text (lossy UTF-8), or one of: the HTTP client's text,
// "Playlist request failed with 404 Not Found", "Playlist was unexpectedly
// large.".
boost::asio::awaitable<Result<std::string>> fetch_playlist(std::string url, UrlOrigin origin = UrlOrigin::user);

}  // namespace mirava::stream_analyzer
