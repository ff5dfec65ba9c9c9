#pragma once
// The update feed's record: reading the feed document strictly, the rules
// for archive file names and SHA-256 texts, and the JSON forms of the
// validated record and of the check's reply.
#include <boost/json/fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace mirava::windows_update {

// A validated update. The check is its only producer; the page sends it
// back unchanged to the install command.
struct AppUpdateInfo {
    std::uint64_t version_code = 0;
    std::string version_name;
    std::string zip_url;    // normalised by urls::validate_update_address
    std::string file_name;  // ends ".zip" in any case; no "/", "\" or ":"
    std::optional<std::string> sha256;  // 64 lower-case hex digits
    std::optional<std::string> release_notes;
    bool operator==(const AppUpdateInfo&) const = default;
};

// The feed text (already decoded as UTF-8) to a validated record. Errors
// are the texts the page shows: "Invalid update feed: {reason}", "Invalid
// update version.", "Update feed is not for Windows.", "Invalid update
// download URL.", "Invalid update file name.", "Invalid update sha256 value."
Result<AppUpdateInfo> parse_update_feed(std::string_view text);

// Tab, line feed, form feed, carriage return and space removed wherever they
// stand, every other character lower-cased.
std::string normalize_digest_text(std::string_view text);
// Unicode white space trimmed from both ends, then normalize_digest_text.
std::string normalize_sha256_text(std::string_view text);
// 64 bytes, each 0-9, a-f or A-F.
bool is_sha256_hex(std::string_view text);
// Ends ".zip" (A-Z folded), holds no "/", "\", ":" or control character
// (C0, DEL, C1), and is not "." or "..".
bool is_valid_update_file_name(std::string_view name);

// {"versionCode","versionName","zipUrl","fileName","sha256","releaseNotes"}
std::string write_update_info_json(const AppUpdateInfo& info);
// {"status":"upToDate","version_name":..,"version_code":..} when `update`
// is empty, else {"status":"updateAvailable","update":{...}}.
std::string write_update_check_json(const std::optional<AppUpdateInfo>& update);

// The install command's argument: an object with versionCode (an unsigned
// 64-bit integer), versionName, zipUrl and fileName (strings), sha256 and
// releaseNotes (string, null or missing); other keys are ignored. A list of
// the six values in that order is read too. The error message is the
// reader's reason ("missing field `zipUrl`"), for the caller to wrap.
Result<AppUpdateInfo> read_update_info(const boost::json::value& value);

}  // namespace mirava::windows_update
