#pragma once
// The archive download: the body streamed into a partial file while its
// SHA-256 is computed, compared with the announced digest, and renamed to
// the archive's name only once it matches.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "windows_update/update_network.h"

namespace mirava::windows_update {

// The archive path with its extension replaced by "zip.download" (the part
// after the name's last dot, unless that dot is its first character):
// "a.zip" -> "a.zip.download", "A.ZIP" -> "A.zip.download",
// "setup" -> "setup.zip.download", ".zip" -> ".zip.zip.download".
std::filesystem::path partial_path_for(const std::filesystem::path& archive_path);

// Two lower-case hexadecimal digits per byte.
std::string to_hex_lower(std::string_view bytes);

// Downloads `url` to `archive_path`. A partial file of an earlier call is
// deleted first; every failure once the body is being read (a read, a
// write, the digest, the rename) deletes the new one too; an older archive
// is replaced only by a verified one. An archive longer than
// `network.max_archive_bytes` is refused when its length is announced, or
// as soon as it has grown past it. Errors: "Unable to download update:
// {}", "Update download failed: HTTP {}", "Unable to read update download:
// {}", "Downloaded update checksum did not match.", the client's own text,
// or the system's text of a failed file step.
boost::asio::awaitable<Status> download_verified_archive(boost::asio::any_io_executor executor,
                                                         const UpdateNetwork& network, std::string url,
                                                         std::filesystem::path archive_path,
                                                         std::string expected_digest);

}  // namespace mirava::windows_update
