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

namespace mirava {

struct ProbeVerdict {
    bool is_hls = false;
    bool is_dash = false;
    std::optional<StreamKind> kind;  // vod or live; nullopt: undecided
    bool operator==(const ProbeVerdict&) const = default;
};

// The three texts are ASCII lower-cased header values (empty when absent
// or unusable; see probe_header_text).
ProbeVerdict classify_probe_headers(std::string_view content_type, std::string_view content_disposition,
                                    std::string_view transfer_encoding, bool has_length);

// A header's first value as the probe rules read it: kept only when every
// byte is a tab or printable ASCII, then lower-cased; else empty.
std::string probe_header_text(const http::ResponseHead& head, std::string_view name);

enum class ProbeOutcomeKind { hls, verdict, no_verdict };
struct ProbeOutcome {
    ProbeOutcomeKind outcome = ProbeOutcomeKind::no_verdict;
    ProbeVerdict verdict;  // for `verdict`: DASH, or a decided kind
};

// Sends the request (the analyzer's three headers added after its own) and
// judges the final response's head; the body is never read.
boost::asio::awaitable<ProbeOutcome> probe_stream(http::Client& client, http::Request request);

// The kind judged by the playlist(s), or the error text of the first fetch.
boost::asio::awaitable<Result<StreamKind>> classify_hls_url(std::string url, UrlOrigin origin = UrlOrigin::user);

// Never fails.
boost::asio::awaitable<StreamKind> detect_stream_kind(std::string url, UrlOrigin origin = UrlOrigin::user);

}  // namespace mirava
