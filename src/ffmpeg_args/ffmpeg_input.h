#pragma once
// The input of every ffmpeg that reads a received media URL: the input
// text and the options that go before "-i", making ffmpeg's requests look
// like a phone browser's.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ffmpeg_args/direct_source.h"
#include "runtime/diagnostics_log.h"

namespace mirava::ffmpeg_args {

struct FfmpegInput {
    std::string input;                 // a URL, a file path or "pipe:0"
    std::vector<std::string> options;  // placed, in order, before "-i"
    bool operator==(const FfmpegInput&) const = default;
};

// The protocols an ffmpeg that reads a received http(s) URL may open, the
// HLS demuxer's playlists, segments and keys included: http and https, the
// ways they reach the outbound proxy (tcp for http, tls over an httpproxy
// tunnel for https) and crypto for encrypted segments; not the udp and rtp
// that ffmpeg's http allows by default. tcp, tls and httpproxy named in a
// playlist would still be opened: the outbound proxy refuses every plain
// http playlist that names them (playlist_check.h).
inline constexpr std::string_view FETCH_PROTOCOL_WHITELIST = "http,https,tcp,tls,httpproxy,crypto";

// Empty unless the URL begins exactly with "http://" or "https://";
// otherwise 14 items: the protocol whitelist above, time-out, reconnects,
// user agent and a header block (a "Host:" line first when `host` is
// given; Origin and Referer for the service's media).
std::vector<std::string> ffmpeg_http_input_options(std::string_view url, std::optional<std::string_view> host);

// The plain input (the URL unchanged with the options above), or, for a
// plain-http URL of the service's CDN with a resolved address and a local
// address, the URL pointed at that address with a "Host:" line. Never
// fails; may wait for the two DNS-over-HTTPS requests.
boost::asio::awaitable<FfmpegInput> prepare_ffmpeg_input(const DirectCdn& cdn, std::string url,
                                                         runtime::DiagnosticsLog& log);

}  // namespace mirava::ffmpeg_args
