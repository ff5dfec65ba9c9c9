#include "app_state/media_services.h"

#include "app_state/app_handle.h"
#include "stream_analyzer/hls_variants.h"
#include "stream_analyzer/stream_kind.h"
#include "app_state/transmux_manager.h"

#include <stdexcept>

namespace mirava::dlna {

namespace asio = boost::asio;

namespace {

// The session table is registered by the setup hook before any receiver
// can run; without it there is nothing to prepare with.
asio::awaitable<std::optional<PreparedStream>> prewarm(std::shared_ptr<AppHandle> app, CastMediaItem item)
{
    auto transmux = app->transmux();
    if (!transmux)
        throw std::logic_error("TransmuxManager is not registered");
    co_return co_await transmux->prewarm(*app, item);
}

}  // namespace

MediaServices default_media_services()
{
    // Every URL here came from a phone on the LAN.
    return MediaServices{
        [](std::string url) { return mirava::detect_stream_kind(std::move(url), UrlOrigin::lan_peer); },
        [](std::string url) { return mirava::detect_hls_variants(std::move(url), UrlOrigin::lan_peer); }, prewarm};
}

}  // namespace mirava::dlna
