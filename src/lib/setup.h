#pragma once
// The setup hook's work: the first log line, the shared state and the two
// empty playback managers, registered on the application handle.
#include "app_state/app_handle.h"
#include "base/result.h"

namespace mirava {

// Error message: the text of AppState::load that ends start-up.
Status setup_app(AppHandle& app);

}  // namespace mirava
