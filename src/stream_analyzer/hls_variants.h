#pragma once
#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

#include "models/records.h"
#include "stream_analyzer/playlist_fetch.h"

namespace mirava::stream_analyzer {

// The labelled variants of an HLS master playlist, in playlist order, with
// URLs resolved against `url` itself (never a redirect's target). Empty
// for a URL that is not HLS, a media playlist, or any failure.
boost::asio::awaitable<std::vector<models::MediaVariant>> detect_hls_variants(std::string url,
                                                                     UrlOrigin origin = UrlOrigin::user);

}  // namespace mirava::stream_analyzer
