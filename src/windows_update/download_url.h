#pragma once
// The check of an update archive's address: an absolute https URL with a
// host, parsed and written back the way web browsers do (the WHATWG URL
// rules for the special scheme https).
#include <string>
#include <string_view>

#include "base/result.h"

namespace mirava::windows_update {

// The normalised address: lower-case scheme and host, the default port
// dropped, dot segments resolved, characters outside the allowed sets
// percent-encoded, surrounding spaces and controls removed, a host with
// letters beyond ASCII in its punycode form. Failure: "Invalid update
// download URL."
Result<std::string> validate_download_url(std::string_view text);

// The last segment of a normalised address's path, as written there.
std::string_view last_path_segment(std::string_view normalized_url);

}  // namespace mirava::windows_update
