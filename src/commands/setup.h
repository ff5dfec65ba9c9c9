#pragma once
// The setup hook's work: the first log line, the shared state, the outbound
// proxy, the two empty playback managers and the updater, registered on the
// application handle; and the application's end.
#include <chrono>

#include "app_state/app_handle.h"
#include "base/result.h"

namespace mirava {

// Error message: the text of AppState::load that ends start-up.
Status setup_app(AppHandle& app);

// The work that must end before the process does: the receiver stops (its
// byebyes go out), running downloads stop and keep their partial files, and
// the list is saved (about 10 s at most). Blocking; call it from outside the
// runtime, before the children are ended and the runtime stopped.
void shutdown_app(AppHandle& app);

}  // namespace mirava
