#pragma once
// Whole-file reads and writes.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.h"

namespace mirava::platform {

// Writes all of `bytes` to `fd`, retrying interrupted and partial writes.
// The error is the OS text of the failed write ("os error 5" for a write
// of nothing).
Status write_all(int fd, std::string_view bytes);

Result<std::string> read_file(const std::filesystem::path& path);

// Writes a temporary file beside `path`, syncs it and renames it over
// `path`, so a crash never leaves a half-written file behind.
Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace mirava::platform
