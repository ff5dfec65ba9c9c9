#include "lib/setup.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app_state/app_state.h"
#include "app_state/local_media_manager.h"
#include "app_state/receiver_control.h"
#include "app_state/transmux_manager.h"
#include "models/text.h"
#include "runtime/diagnostics_log.h"

namespace mirava {

Status setup_app(AppHandle& app)
{
    append_diagnostics_log("diagnostics ready file=" + lossy_utf8(diagnostics_log_path().string()));
    auto state = AppState::load(app.executor());
    if (!state)
        return state.error();
    app.manage(std::move(*state));
    app.manage(std::make_shared<TransmuxManager>(app.executor()));
    app.manage(std::make_shared<LocalMediaManager>(app.executor()));
    return {};
}

namespace {

// Keeps the state alive for as long as the stop runs, even past the wait.
boost::asio::awaitable<void> stop_receiver(std::shared_ptr<AppState> state)
{
    co_await dlna::stop_receiver_service(*state);
}

}  // namespace

void shut_down_app(AppHandle& app, std::chrono::milliseconds limit)
{
    if (auto state = app.state())
        boost::asio::co_spawn(app.executor(), stop_receiver(std::move(state)), boost::asio::use_future)
            .wait_for(limit);
    app.children()->end_all();
}

}  // namespace mirava
