/*
 * Settles a URL's stream kind from its form, from response headers or from playlist text,
 * whichever is needed. detect_stream_kind sends URLs that the m3u8 rule matches straight to
 * classify_hls_url and probes other http(s) URLs, whose headers can lead back to that same
 * playlist path. probe_stream reduces a response to one outcome, and no_verdict is what makes the
 * caller ask again or give up. Fetch errors end here: the URL rule's answer takes their place.
 */
#include "stream_analyzer/stream_kind.h"

#include <boost/asio/this_coro.hpp>

#include "base/text.h"
#include "models/url_rules.h"
#include "stream_analyzer/hls_playlist.h"
#include "stream_analyzer/playlist_fetch.h"
#include "urls/schemes.h"

namespace mirava::stream_analyzer {

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }


// An HLS playlist judged live for a URL the URL rule calls on demand stays
// on demand.
models::StreamKind respect_url_rule(models::StreamKind playlist_kind, models::StreamKind url_kind)
{
    // Only this pair is overridden: a playlist judged vod stays vod even when the URL rule says
    // live.
    if (playlist_kind == models::StreamKind::live && url_kind == models::StreamKind::vod)
        return models::StreamKind::vod;
    return playlist_kind;
}

}  // namespace

// The first match wins, so the order is part of the rule: an HLS type sent with an attachment
// disposition is still HLS, and a video/mp4 type is vod even when the transfer is chunked.
ProbeVerdict classify_probe_headers(std::string_view t, std::string_view d, std::string_view e, bool has_length)
{
    for (std::string_view hls : {"application/vnd.apple.mpegurl", "application/x-mpegurl", "application/mpegurl",
                                 "vnd.apple.mpegurl", "x-mpegurl"})
        if (contains(t, hls))
            return ProbeVerdict{.is_hls = true};
    if (contains(t, "application/dash+xml") || contains(t, "application/vnd.mpeg.dash.mpd"))
        return ProbeVerdict{.is_dash = true};
    // Has to come before the video/ test below, which would call video/x-flv and video/mp2t vod.
    if (contains(t, "video/x-flv") || (contains(t, "flv") && contains(t, "video")) || t == "video/mp2t")
        return ProbeVerdict{.kind = models::StreamKind::live};
    if (t.starts_with("video/") || t.starts_with("audio/"))
        return ProbeVerdict{.kind = models::StreamKind::vod};
    if (contains(d, "attachment") || contains(d, "filename="))
        return ProbeVerdict{.kind = models::StreamKind::vod};
    // A known length with no telling type or file name decides nothing. HEAD probes always stop
    // here at the latest, so the chunked test can only speak for the GET probe.
    if (has_length)
        return ProbeVerdict{};
    if (contains(e, "chunked"))
        return ProbeVerdict{.kind = models::StreamKind::live};
    return ProbeVerdict{};
}

namespace {

enum class ProbeOutcomeKind { hls, verdict, no_verdict };
struct ProbeOutcome {
    ProbeOutcomeKind outcome = ProbeOutcomeKind::no_verdict;
    ProbeVerdict verdict;  // for `verdict`: DASH, or a decided kind
};

// A header's first value as the probe rules read it: kept only when every
// byte is a tab or printable ASCII, then lower-cased; else empty.
std::string probe_header_text(const http_client::ResponseHead& head, std::string_view name)
{
    auto value = head.first(name);
    if (!value)
        return {};
    for (char c : *value) {
        auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 0x20 || b > 0x7E))
            return {};
    }
    return ascii_lower(*value);
}

// Sends the request (the analyzer's three headers added after its own) and
// judges the final response's head; the body is never read.
boost::asio::awaitable<ProbeOutcome> probe_stream(http_client::Client& client, http_client::Request request)
{
    // Read now because the request is moved into fetch_head below.
    bool is_head = request.method == "HEAD";
    request.headers.push_back({"User-Agent", std::string(ANALYZER_USER_AGENT)});
    request.headers.push_back({"Accept", "*/*"});
    request.headers.push_back({"Accept-Encoding", "identity"});
    auto head = co_await client.fetch_head(std::move(request));
    // The range takes in 206, the normal answer to the ranged probe. The headers of an error page
    // would describe that page, not the stream.
    if (!head || head->status < 200 || head->status > 299)
        co_return ProbeOutcome{};
    // A HEAD response has no body, so its length is always known.
    bool has_length = is_head || head->first("Content-Length").has_value();
    auto verdict = classify_probe_headers(probe_header_text(*head, "Content-Type"),
                                          probe_header_text(*head, "Content-Disposition"),
                                          probe_header_text(*head, "Transfer-Encoding"), has_length);
    if (verdict.is_hls)
        co_return ProbeOutcome{ProbeOutcomeKind::hls, verdict};
    // A `verdict` outcome therefore has is_dash or a kind set, which detect_stream_kind relies on
    // when it dereferences the kind.
    if (verdict.is_dash || verdict.kind)
        co_return ProbeOutcome{ProbeOutcomeKind::verdict, verdict};
    co_return ProbeOutcome{};
}

// The kind judged by the playlist(s), or the error text of the first fetch.
boost::asio::awaitable<Result<models::StreamKind>> classify_hls_url(std::string url, UrlOrigin origin)
{
    const models::StreamKind url_kind = models::classify_stream_kind(url);
    auto text = co_await fetch_playlist(url, origin);
    if (!text)
        co_return text.error();
    if (is_master_playlist(*text)) {
        // A master playlist lists variants, so the first variant is judged in its place. With no
        // variant, a failed fetch or an unknown kind, control drops to judging the text already in
        // hand, so a variant's error is never returned.
        if (auto variant = first_variant_url(*text, url)) {
            if (auto variant_text = co_await fetch_playlist(*variant, origin)) {
                auto kind = classify_media_playlist(*variant_text);
                if (kind != models::StreamKind::unknown)
                    co_return respect_url_rule(kind, url_kind);
            }
        }
    }
    auto kind = classify_media_playlist(*text);
    if (kind == models::StreamKind::unknown)
        co_return url_kind;
    co_return respect_url_rule(kind, url_kind);
}

}  // namespace

boost::asio::awaitable<models::StreamKind> detect_stream_kind(std::string url, UrlOrigin origin)
{
    if (models::is_m3u8_url(url)) {
        auto kind = co_await classify_hls_url(url, origin);
        co_return kind ? *kind : models::classify_stream_kind(url);
    }
    // Other schemes cannot be probed over HTTP, and an FLV URL is left to the URL rule without
    // sending a request.
    if (!urls::is_http_url(url) || models::is_flv_url(url))
        co_return models::classify_stream_kind(url);

    http_client::Client client(co_await boost::asio::this_coro::executor, analyzer_client_options(origin));
    http_client::Request head_probe;
    head_probe.method = "HEAD";
    head_probe.url = url;
    auto outcome = co_await probe_stream(client, std::move(head_probe));
    // Reached when HEAD failed, had a status outside 2xx or gave undecided headers. For example, a
    // server that answers HEAD with 405 but the GET with 206 and video/mp4 still yields vod.
    if (outcome.outcome == ProbeOutcomeKind::no_verdict) {
        http_client::Request ranged_probe;
        ranged_probe.url = url;
        ranged_probe.headers.push_back({"Range", "bytes=0-0"});
        outcome = co_await probe_stream(client, std::move(ranged_probe));
    }
    switch (outcome.outcome) {
    // The URL did not look like a playlist but its headers did, so the playlist is now fetched by
    // a request of its own.
    case ProbeOutcomeKind::hls: {
        auto kind = co_await classify_hls_url(url, origin);
        co_return kind ? *kind : models::classify_stream_kind(url);
    }
    case ProbeOutcomeKind::verdict:
        // DASH counts as live without its manifest being read; is_dash is tested first because a
        // DASH verdict carries no kind.
        co_return outcome.verdict.is_dash ? models::StreamKind::live : *outcome.verdict.kind;
    case ProbeOutcomeKind::no_verdict:
        break;
    }
    co_return models::classify_stream_kind(url);
}

}  // namespace mirava::stream_analyzer
