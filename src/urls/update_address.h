#pragma once
// The check of an update archive's address: an absolute https URL with a
// host, parsed and written back the way web browsers do (the WHATWG URL
// rules for the special scheme https). Browsers read more than RFC 3986
// allows ("https:\\host\a", "https://127.1/", "p@ss" in the userinfo), so
// this is a parser of its own, not Boost.URL's.
#include <string>
#include <string_view>

#include "base/result.h"

namespace mirava::urls {

// The normalised address: lower-case scheme and host, the default port
// dropped, dot segments resolved, characters outside the allowed sets
// percent-encoded, surrounding spaces and controls removed, a host with
// letters beyond ASCII in its punycode form, an IPv4 host in dotted decimal
// ("0x7f.1" is "127.0.0.1") and an IPv6 host in its shortest form.
// Failure: "update.invalid_url", "Invalid update download URL."
Result<std::string> validate_update_address(std::string_view text);

// The last segment of a normalised address's path, as written there.
std::string_view last_path_segment(std::string_view normalized_url);

}  // namespace mirava::urls
