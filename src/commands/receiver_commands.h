#pragma once
// The receiver's rows: start_receiver, stop_receiver, restart_receiver and
// report_player_state.
#include "commands/command_table.h"

namespace mirava::commands {

// Every start through these rows uses the services of the application's
// receiver control.
void register_receiver_commands(CommandTable& table);

}  // namespace mirava::commands
