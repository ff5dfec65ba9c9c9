#pragma once
// The per-user folders, read from the environment on every call (XDG rules).
#include <filesystem>
#include <optional>

namespace mirava::platform {

// $XDG_DATA_HOME, else ~/.local/share; nullopt when neither is known.
std::optional<std::filesystem::path> roaming_app_data_dir();
// Local (machine-bound) application data: $XDG_STATE_HOME, else ~/.local/state.
std::optional<std::filesystem::path> local_app_data_dir();
// $HOME.
std::optional<std::filesystem::path> home_dir();
// The XDG user dir DOWNLOAD (user-dirs.dirs), else ~/Downloads.
std::optional<std::filesystem::path> downloads_dir();
// The per-user temporary folder: $XDG_RUNTIME_DIR when it is an absolute
// path to a folder, else $TMPDIR when absolute, else /tmp.
std::filesystem::path temp_dir();

}  // namespace mirava::platform
