/*
 * Carries a playback report to the renderer state of the running receiver, in two steps: the
 * shared renderer pointer is copied out under the state lock, then the report is applied under the
 * renderer's own lock.
 */
#include "app_state/player_report.h"

#include "app_state/app_state.h"
#include "dlna/receiver_service.h"

namespace mirava::app_state {

namespace asio = boost::asio;

asio::awaitable<bool> report_player_state(AppState& state, std::string url, std::string playback_state,
                                          double position_seconds, std::optional<double> duration_seconds,
                                          runtime::DiagnosticsLog& log)
{
    upnp::SharedRendererState renderer;
    {
        auto inner = co_await state.lock();
        if (inner->receiver)
            renderer = inner->receiver->renderer();
    }
    // The two locks are never held together.
    if (!renderer)
        co_return false;
    // The local copy keeps the renderer state alive here, even if the receiver is taken out
    // meanwhile.
    auto access = co_await renderer->lock();
    co_return upnp::apply_player_report(*access, url, playback_state, position_seconds, duration_seconds, log);
}

}  // namespace mirava::app_state

