#pragma once
// The setup hook's work: the first log line, the shared state and the two
// empty playback managers, registered on the application handle; and the
// application's end.
#include <chrono>

#include "app_state/app_handle.h"
#include "base/result.h"

namespace mirava {

// Error message: the text of AppState::load that ends start-up.
Status setup_app(AppHandle& app);

// The end of the application, before its runtime stops: the receiver
// stops (its byebyes go out, so phones drop the renderer at once), then
// every child process ends. Blocks the calling thread for at most `limit`
// while the receiver stops on the runtime; call it from outside the runtime
// where possible.
void shut_down_app(AppHandle& app, std::chrono::milliseconds limit = std::chrono::seconds(3));

}  // namespace mirava
