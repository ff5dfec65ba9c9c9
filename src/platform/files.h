#pragma once
// Whole-file reads and writes.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.h"

namespace mirava::platform {

// The operating system's text of a failed step: "{message} (os error {code})".
std::string os_error_text(const std::error_code& ec);
std::string os_error_text(int errno_value);

Result<std::string> read_file(const std::filesystem::path& path);

// Writes a temporary file beside `path`, syncs it and renames it over
// `path`, so a crash never leaves a half-written file behind.
Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace mirava::platform
