/*
 * Makes an empty command table, lets register_core_commands fill it and returns it.
 */
#include "lib/commands.h"

namespace mirava {

CommandTable build_command_table()
{
    CommandTable table;
    register_core_commands(table);
    return table;
}

}  // namespace mirava
