#pragma once
// The player window's report of its playback, applied to the running
// receiver's renderer state so that phones polling it see the real state.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "runtime/diagnostics_log.h"

namespace mirava::app_state {
class AppState;

// False when no receiver runs or the URL is not the current URI. The
// app-state lock is released before the renderer-state lock is taken.
boost::asio::awaitable<bool> report_player_state(AppState& state, std::string url, std::string playback_state,
                                                 double position_seconds, std::optional<double> duration_seconds,
                                                 runtime::DiagnosticsLog& log);

}  // namespace mirava::app_state
