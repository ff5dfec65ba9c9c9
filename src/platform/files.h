#pragma once
// Whole-file reads and writes.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.h"

namespace mirava::platform {

// Creates the folder and its missing ancestors (an existing folder is
// fine); the error is the OS text.
Status create_folders(const std::filesystem::path& path);

// Writes all of `bytes` to `fd`, retrying interrupted and partial writes.
// The error is the OS text of the failed write ("os error 5" for a write
// of nothing).
Status write_all(int fd, std::string_view bytes);

Result<std::string> read_file(const std::filesystem::path& path);

// Reads a regular file (links followed) of at most `max_bytes`. Anything
// else (a FIFO, a device, a folder, a larger file) is refused without
// reading a byte of it, so a stand-in for a state file can neither hang
// the reader nor fill its memory.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// Writes a temporary file beside `path`, syncs it and renames it over
// `path`, so a crash never leaves a half-written file behind.
Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// Removes the temporary files that write_file_atomically() leaves beside
// `path` when the process is killed mid-write. Only names of that form are
// touched; call it before anything writes `path`.
void remove_leftover_temporaries(const std::filesystem::path& path);

}  // namespace mirava::platform
