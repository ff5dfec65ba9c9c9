#include "app_state/media_services.h"

#include "app_state/app_handle.h"
#include "stream_analyzer/hls_variants.h"
#include "stream_analyzer/stream_kind.h"

namespace mirava::dlna {

namespace asio = boost::asio;

namespace {

// Stream preparation is not available yet: the hand-off then announces the
// item without a prepared stream, as it does for a failed preparation.
asio::awaitable<std::optional<PreparedStream>> no_preparation(std::shared_ptr<AppHandle>, CastMediaItem)
{
    co_return std::nullopt;
}

}  // namespace

MediaServices default_media_services()
{
    return MediaServices{mirava::detect_stream_kind, mirava::detect_hls_variants, no_preparation};
}

}  // namespace mirava::dlna
