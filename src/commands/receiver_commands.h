#pragma once
// The receiver's rows: start_receiver, stop_receiver, restart_receiver and
// report_player_state.
#include "app_state/receiver_control.h"
#include "commands/command_table.h"

namespace mirava {

// `services` is what every start through these rows uses.
void register_receiver_commands(CommandTable& table, dlna::ReceiverServices services = {});

}  // namespace mirava
