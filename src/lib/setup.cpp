#include "lib/setup.h"

#include "app_state/app_state.h"
#include "local_media/local_media_manager.h"
#include "models/text.h"
#include "runtime/diagnostics_log.h"
#include "transmux/transmux_manager.h"
#include "windows_update/updater.h"

namespace mirava {

Status setup_app(AppHandle& app)
{
    append_diagnostics_log("diagnostics ready file=" + lossy_utf8(diagnostics_log_path().string()));
    auto state = AppState::load(app.executor());
    if (!state)
        return state.error();
    app.manage(std::move(*state));
    auto log = std::make_shared<DiagnosticsLog>(DiagnosticsLog::Options{.file = diagnostics_log_path()});
    app.manage(std::make_shared<TransmuxManager>(app.executor(), std::move(log)));
    app.manage(std::make_shared<LocalMediaManager>(app.executor()));
    app.manage(std::make_shared<windows_update::WindowsUpdater>(windows_update::UpdateNetwork{},
                                                                windows_update::make_detached_launcher()));
    return {};
}

}  // namespace mirava
