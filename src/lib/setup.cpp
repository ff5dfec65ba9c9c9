/*
 * Fills the application handle at start-up, stopping at the first error.
 */
#include "lib/setup.h"

#include "app_state/app_state.h"
#include "local_media/local_media_manager.h"
#include "base/text.h"
#include "runtime/diagnostics_log.h"
#include "transmux/transmux_manager.h"

namespace mirava {

Status setup_app(AppHandle& app)
{
    app.log().append("diagnostics ready file=" + lossy_utf8(app.log().path().string()));
    auto state = AppState::load(app.executor());
    // Returning here leaves nothing managed by this function: the managers below are made only
    // once the state has loaded.
    if (!state)
        return state.error();
    app.manage(std::move(*state));
    app.manage(std::make_shared<TransmuxManager>(app.executor()));
    app.manage(std::make_shared<LocalMediaManager>(app.executor()));
    return {};
}

}  // namespace mirava
