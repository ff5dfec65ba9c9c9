#include "app_state/media_services.h"

#include "app_state/transmux_manager.h"
#include "stream_analyzer/hls_variants.h"
#include "stream_analyzer/stream_kind.h"

namespace mirava::app_state {

namespace asio = boost::asio;

namespace {

asio::awaitable<std::optional<models::PreparedStream>> prewarm(std::shared_ptr<TransmuxManager> transmux,
                                                               models::CastMediaItem item)
{
    co_return co_await transmux->prewarm(std::move(item));
}

}  // namespace

MediaServices default_media_services()
{
    // Every URL here came from a phone on the LAN.
    return MediaServices{
        [](std::string url) {
            return mirava::stream_analyzer::detect_stream_kind(std::move(url), stream_analyzer::UrlOrigin::lan_peer);
        },
        [](std::string url) {
            return mirava::stream_analyzer::detect_hls_variants(std::move(url), stream_analyzer::UrlOrigin::lan_peer);
        }, {}};
}

std::function<asio::awaitable<std::optional<models::PreparedStream>>(models::CastMediaItem item)> prewarm_on(
    std::shared_ptr<TransmuxManager> transmux)
{
    return [transmux = std::move(transmux)](models::CastMediaItem item) { return prewarm(transmux, std::move(item)); };
}

}  // namespace mirava::app_state
