#pragma once
// Where stream sessions keep their playlists and segments: a private base
// of the user's own, $XDG_RUNTIME_DIR/Mirava/MiravaStreamPlayback, or,
// without XDG_RUNTIME_DIR, "MiravaStreamPlayback-{uid}" in the temporary
// folder. Another local user must neither read nor replace what the player
// loads, nor steer the recursive removal at stop, so the base is made with
// mode 0700 and refused when it is a symbolic link or not the user's.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace mirava::transmux {

// The base folder named by the environment (not created).
std::filesystem::path session_base_path(const std::optional<std::string>& xdg_runtime_dir,
                                        const std::filesystem::path& temp_dir, unsigned uid);
std::filesystem::path session_base_path();

// Makes the base (as above) and the session's own folder in it, which must
// not exist yet. The error message is the text the session start fails with.
//
// The folder is claimed for as long as this process runs it: an exclusive
// lock (flock) on "{folder}.lock" beside it, taken before the folder is made
// and given up when it is removed, or by the kernel when the process dies.
Result<std::filesystem::path> create_session_folder(const std::string& id);
Result<std::filesystem::path> create_session_folder(const std::filesystem::path& base,
                                                    const std::filesystem::path& private_root,
                                                    const std::string& id);

// Removes a session folder and everything in it, and gives up its claim;
// errors are ignored.
void remove_session_folder(const std::filesystem::path& folder);

// Removes the session folders in `base` (and their lock files) that no
// running process claims: those of runs that were killed. Only names of
// session ids (32 lower-case hexadecimal digits) are touched, and nothing
// when the base is missing, a link or another user's. The number removed.
std::size_t remove_ended_session_folders(const std::filesystem::path& base,
                                         const std::filesystem::path& private_root);
std::size_t remove_ended_session_folders();

}  // namespace mirava::transmux
