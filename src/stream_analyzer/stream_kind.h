#pragma once
// Whether a media URL is on demand, live or cannot be told: HLS URLs by
// their playlists, other http(s) URLs by a HEAD probe and, when that tells
// nothing, a one-byte ranged GET; every failure falls back to the URL rule.
#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "http_client/http_client.h"
#include "models/records.h"
#include "base/result.h"
#include "stream_analyzer/playlist_fetch.h"

namespace mirava::stream_analyzer {

struct ProbeVerdict {
    bool is_hls = false;
    bool is_dash = false;
    std::optional<models::StreamKind> kind;  // vod or live; nullopt: undecided
    bool operator==(const ProbeVerdict&) const = default;
};

// The three texts are ASCII lower-cased header values (empty when absent
// or when a byte is neither a tab nor printable ASCII).
ProbeVerdict classify_probe_headers(std::string_view content_type, std::string_view content_disposition,
                                    std::string_view transfer_encoding, bool has_length);

// Never fails.
boost::asio::awaitable<models::StreamKind> detect_stream_kind(std::string url, UrlOrigin origin = UrlOrigin::user);

}  // namespace mirava::stream_analyzer
