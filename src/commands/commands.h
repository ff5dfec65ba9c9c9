#pragma once
#include "commands/command_table.h"

namespace mirava::commands {

// The whole table the pages reach: every subsystem's rows.
CommandTable build_command_table();

// The core's own rows: state reading, settings and the media list.
void register_core_commands(CommandTable& table);

}  // namespace mirava::commands
