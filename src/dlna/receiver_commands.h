#pragma once
// The receiver's rows of the command table: start_receiver, stop_receiver,
// restart_receiver and report_player_state.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "dlna/receiver_service.h"

namespace mirava {

class CommandTable;

// `services` is what every start through these rows uses.
void register_receiver_commands(CommandTable& table, dlna::ReceiverServices services = {});

}  // namespace mirava

namespace mirava::dlna {

// Applies one player report to the running receiver's renderer state; false
// when no receiver runs or the URL is not the current URI.
boost::asio::awaitable<bool> report_player_state(AppState& state, std::string url, std::string playback_state,
                                                 double position_seconds, std::optional<double> duration_seconds);

}  // namespace mirava::dlna
