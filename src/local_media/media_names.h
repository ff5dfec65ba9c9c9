#pragma once
// Names and content types of local media sessions: the display name in a
// playback URL, its percent-encoding and the MIME table.
#include <filesystem>
#include <string>
#include <string_view>

namespace mirava::local_media {

// The URL's last path segment (query and fragment cut, trailing "/"
// removed), not decoded; "media" when that is blank.
std::string file_name_from_url(std::string_view url);

// By extension, ASCII case ignored; "application/octet-stream" otherwise.
std::string_view mime_type_for_extension(std::string_view extension);
// The text after the last "." of the URL (query and fragment cut).
std::string_view mime_type_for_url(std::string_view url);
// The extension of the path's last component (none for ".hidden", "..").
std::string_view mime_type_for_path(const std::filesystem::path& path);

// Every byte but ASCII letters, digits and "-._~" as %XX (upper case).
std::string percent_encode_component(std::string_view text);

}  // namespace mirava::local_media
