#include "lib/setup.h"

#include "app_state/app_state.h"
#include "app_state/local_media_manager.h"
#include "models/text.h"
#include "runtime/diagnostics_log.h"
#include "app_state/transmux_manager.h"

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

}  // namespace mirava
