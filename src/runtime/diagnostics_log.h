#pragma once
// The diagnostics log: one line per event, "[UTC time] message\n", appended
// to the log file and echoed to standard error. Safe from any thread; never
// fails towards the caller.
#include <filesystem>
#include <string_view>

namespace mirava {

void append_diagnostics_log(std::string_view message);

// $LOCALAPPDATA/Tellowmere/Mirava/MiravaLumexDiagnostics.log when that
// variable is set (even empty), else the same under the XDG state folder.
std::filesystem::path diagnostics_log_path();

}  // namespace mirava
