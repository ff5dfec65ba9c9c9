#pragma once
// The form in which two URLs that name the same media compare equal.
#include <string>
#include <string_view>

namespace mirava::urls {

// Trimmed of Unicode white space; then, for "scheme://authority...", the
// scheme and the host (not the userinfo, not a port) ASCII lower-cased and
// the query's "&"-separated parts sorted bytewise; path and fragment stay as
// written. Text without such an authority ("file:///C:/x", "://x", no
// scheme) is lower-cased whole.
std::string normalize_url(std::string_view url);

}  // namespace mirava::urls
