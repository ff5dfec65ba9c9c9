#pragma once
// The PowerShell helper that finishes an update after the application has
// ended: it waits for the process, unpacks the archive into a staging
// folder, copies it over the install folder and starts the new executable,
// logging each step to mirava-windows-update.log in the temp folder.
#include <string_view>

namespace mirava::windows_update {

inline constexpr std::string_view HELPER_SCRIPT_FILE_NAME = "apply-windows-update.ps1";

// ASCII, line feeds only, no byte-order mark; written out byte for byte.
// Parameters: -ProcessId, -InstallDir, -ArchivePath, -AppExeName.
extern const std::string_view APPLY_UPDATE_SCRIPT;

}  // namespace mirava::windows_update
