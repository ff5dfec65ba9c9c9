#pragma once
// What the hand-off of received media needs from the stream sources and the
// playback services: probing a URL's kind, listing an HLS playlist's
// variants and preparing a live stream before it is announced. Passed in,
// so that tests hand in stand-ins.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/records.h"

namespace mirava::app_state {
class TransmuxManager;

struct MediaServices {
    // Never fails: a failed probe falls back to the URL rules.
    std::function<boost::asio::awaitable<models::StreamKind>(std::string url)> detect_stream_kind;
    // Never fails: empty when the playlist lists no variants or cannot be read.
    std::function<boost::asio::awaitable<std::vector<models::MediaVariant>>(std::string url)> detect_hls_variants;
    // Nothing when the preparation failed (it logs its own reason).
    std::function<boost::asio::awaitable<std::optional<models::PreparedStream>>(models::CastMediaItem item)> prewarm_stream_playback;
};

using KindProbe = std::function<boost::asio::awaitable<models::StreamKind>(std::string url)>;

// `probe` with overlapping calls for one URL sharing one probe: a call made
// while a probe of the same URL runs takes that probe's answer instead of
// opening connections of its own (phones repeat a cast many times a
// second); a call made after it ended probes again. Should the running
// probe end without an answer (its task aborted), those waiting for it
// probe themselves.
KindProbe share_overlapping_probes(KindProbe probe);

// The probes the application runs with (overlapping kind probes shared); the prewarm is left empty (the
// application prepares on its own session table, see prewarm_on).
MediaServices default_media_services();

// A prewarm on `transmux`, which the returned function keeps.
std::function<boost::asio::awaitable<std::optional<models::PreparedStream>>(models::CastMediaItem item)> prewarm_on(
    std::shared_ptr<TransmuxManager> transmux);

}  // namespace mirava::app_state
