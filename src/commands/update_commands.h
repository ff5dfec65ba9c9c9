#pragma once
namespace mirava::commands {

class CommandTable;

// get_update_context {} -> UpdateContext, answered before invoke returns
// check_windows_update {} -> {"status":"upToDate",...} | {"status":"updateAvailable","update":{...}}
// download_and_install_windows_update {"update": AppUpdateInfo} -> no reply
//   on success: the process ends once the helper runs; else the error text
void register_update_commands(CommandTable& table);

}  // namespace mirava::commands
