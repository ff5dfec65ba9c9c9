#pragma once
// The local path a "file://" URL names.
#include <string>
#include <string_view>

#include "base/result.h"

namespace mirava::urls {

// The texts of the errors, as the pages show them.
inline constexpr std::string_view ONLY_FILE_URLS = "Only local file URLs can be prepared for local playback.";
inline constexpr std::string_view BAD_PERCENT_ENCODING = "Invalid percent-encoded file URL.";
inline constexpr std::string_view FILE_URL_NOT_UTF8 = "The file URL is not valid UTF-8.";

// The path of a URL that starts exactly with "file://": the rest up to any
// query or fragment, percent-decoded. "/C:/x" and "C:/x" are the drive path
// "C:/x", "/x" stays, and any other rest names a network share ("//host/x").
// Errors (as Error::message): ONLY_FILE_URLS, BAD_PERCENT_ENCODING for a "%"
// that starts no escape, FILE_URL_NOT_UTF8.
Result<std::string> file_url_to_path(std::string_view url);

}  // namespace mirava::urls
