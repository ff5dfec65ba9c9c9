#pragma once
// Text helpers shared by the renderer's HTTP and SSDP sides: header lookup,
// log shortening and Unicode white space.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirava::upnp {

// Collapses every run of Unicode white space to one blank (dropping it at
// both ends), then cuts to `limit` characters (code points) plus "...".
std::string compact_for_log(std::string_view text, std::size_t limit);
// A log value: compact_for_log of the value, or "<none>".
std::string or_none(const std::optional<std::string>& value, std::size_t limit);
std::string join(const std::vector<std::string>& list, std::string_view separator);
// The same rule; the name the HTTP connection log uses.
std::string truncate_for_log(std::string_view text, std::size_t limit);

// The value of the first "Name: value" line whose name matches (ASCII case
// ignored); lines are cut at every CR and every LF, request line and body
// included.
std::optional<std::string> find_header(std::string_view text, std::string_view name);

// Removes Unicode white space at both ends (models/text.h's rule).
std::string_view trim_white_space(std::string_view text);
// Splits at runs of Unicode white space; empty pieces are dropped.
std::vector<std::string_view> split_white_space(std::string_view text);

// The first n code points of a UTF-8 text (all of it when shorter).
std::string_view first_code_points(std::string_view text, std::size_t n);

// The text up to the first LF, without that LF and one CR before it.
std::string_view first_line(std::string_view text);

}  // namespace mirava::upnp
