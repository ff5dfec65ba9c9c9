#pragma once
// "." and ".." path segments, also written with "%2e" in either case, removed
// the way browsers remove them (RFC 3986's algorithm on an absolute path).
// Every other escape stays as written: a decoded "%2F" would name another
// resource.
#include <string>
#include <string_view>

namespace mirava::urls {

// `slash_and_backslash`: a backslash also ends a segment, as it does in the
// path of a browser's http(s) URL; the result joins segments with "/" only.
enum class Separators { slash, slash_and_backslash };

// A path that does not begin with "/" comes back unchanged. A removed last
// segment leaves the path ending in "/" ("/a/b/.." is "/a/"), and ".." never
// climbs above the root ("/../x" is "/x").
std::string remove_dot_segments(std::string_view path, Separators separators = Separators::slash);

}  // namespace mirava::urls
