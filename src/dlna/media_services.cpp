#include "dlna/media_services.h"

#include "app_state/app_handle.h"
#include "models/url_rules.h"

namespace mirava::dlna {

namespace asio = boost::asio;

namespace {

// Until network probing is available the URL rules decide, which is what a
// probe falls back to on every failure.
asio::awaitable<StreamKind> kind_by_url_rules(std::string url) { co_return classify_stream_kind(url); }

asio::awaitable<std::vector<MediaVariant>> no_variants(std::string) { co_return std::vector<MediaVariant>{}; }

// Stream preparation is not available yet: the hand-off then announces the
// item without a prepared stream, as it does for a failed preparation.
asio::awaitable<std::optional<PreparedStream>> no_preparation(std::shared_ptr<AppHandle>, CastMediaItem)
{
    co_return std::nullopt;
}

}  // namespace

MediaServices default_media_services()
{
    return MediaServices{kind_by_url_rules, no_variants, no_preparation};
}

}  // namespace mirava::dlna
