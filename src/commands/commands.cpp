/*
 * Builds the full command table by passing one local table through the register functions in turn;
 * a name registered twice would keep the row added last.
 */
#include "commands/commands.h"
#include "commands/playback_commands.h"
#include "commands/download_commands.h"
#include "commands/receiver_commands.h"
#include "commands/stream_source_commands.h"
#include "commands/update_commands.h"

namespace mirava::commands {

CommandTable build_command_table()
{
    CommandTable table;
    register_core_commands(table);
    register_stream_source_commands(table);
    register_receiver_commands(table);
    register_playback_commands(table);
    register_download_commands(table);
    register_update_commands(table);
    return table;
}

}  // namespace mirava::commands
