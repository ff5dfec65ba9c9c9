#pragma once
namespace mirava::commands {

class CommandTable;

// start_download {"itemId"} -> snapshot
// stop_download {"id"} -> snapshot
// remove_download {"id", "deleteFile"} -> snapshot
// open_download_directory {} -> null
// download_thumbnail {"id"} -> [JPEG bytes as numbers]
void register_download_commands(CommandTable& table);

}  // namespace mirava::commands
