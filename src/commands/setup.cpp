#include "commands/setup.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app_state/app_state.h"
#include "app_state/local_media_manager.h"
#include "app_state/receiver_control.h"
#include "app_state/transmux_manager.h"
#include "base/text.h"
#include "commands/download_tasks.h"
#include "runtime/diagnostics_log.h"
#include "transmux/session_folder.h"
#include "windows_update/updater.h"

namespace mirava {

Status setup_app(AppHandle& app)
{
    app.log().append("diagnostics ready file=" + lossy_utf8(app.log().path().string()));
    auto state = AppState::load(app.executor());
    if (!state)
        return state.error();
    app.manage(std::move(*state));
    // A run that was killed left its stream sessions' folders behind.
    if (auto removed = remove_ended_session_folders(); removed > 0)
        app.log().append("stream playback folders of ended runs removed count=" + std::to_string(removed));
    // The one log made at start-up, shared without ownership: it outlives
    // every manager.
    auto log = std::shared_ptr<DiagnosticsLog>(std::shared_ptr<void>(), &app.log());
    outbound::ProxyOptions proxy_options;
    proxy_options.refuse_local_hosts = !app.media_from_loopback();
    if (auto proxy = outbound::OutboundProxy::start(app.executor(), proxy_options))
        app.manage(std::move(*proxy));
    else
        app.log().append("outbound proxy failed error=" + proxy.error().message);
    app.manage(std::make_shared<TransmuxManager>(app.executor(), std::move(log)));
    app.manage(std::make_shared<LocalMediaManager>(app.executor(), !app.media_from_loopback()));
    app.manage(std::make_shared<windows_update::WindowsUpdater>(windows_update::UpdateNetwork{},
                                                                windows_update::make_detached_launcher()));
    return {};
}

namespace {

// Keeps the state alive for as long as the stop runs, even past the wait.
boost::asio::awaitable<void> stop_receiver(std::shared_ptr<AppState> state)
{
    co_await dlna::stop_receiver_service(*state);
}

}  // namespace

void shutdown_app(AppHandle& app)
{
    auto state = app.state();
    if (!state)
        return;
    // The receiver first: its byebyes go out, so phones drop the renderer
    // at once instead of listing it until its announcement expires.
    constexpr std::chrono::seconds receiver_limit{3};
    boost::asio::co_spawn(app.executor(), stop_receiver(state), boost::asio::use_future).wait_for(receiver_limit);
    // The tools get their grace time to finish their files, then a moment
    // to rename them and save the list.
    constexpr std::chrono::milliseconds limit{6000};
    auto done = boost::asio::co_spawn(app.executor(), stop_downloads_for_exit(*state, limit), boost::asio::use_future);
    done.wait_for(limit + std::chrono::seconds(1));
}

}  // namespace mirava
