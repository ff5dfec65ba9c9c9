#pragma once
// A reference (a playlist line, a link) resolved against the URL it was
// found at, as a browser resolves it.
#include <optional>
#include <string>
#include <string_view>

namespace mirava::urls {

// The absolute URL, or nothing when either text is no URL. Written close to
// a browser's form: lower-case scheme and host, no default port, dot
// segments removed (also written "%2e"), "/" for an empty http(s) path.
// Unlike a browser, every escape stays as written ("%2F" is not a slash,
// "%41" not "A"), and text a browser accepts but RFC 3986 does not (blanks,
// bytes beyond ASCII, a stray "%", brackets outside the host, a second "#")
// is percent-encoded, never dropped; a backslash before the query is a
// slash. A port that is not digits is refused.
std::optional<std::string> resolve_reference(std::string_view base, std::string_view reference);

}  // namespace mirava::urls
