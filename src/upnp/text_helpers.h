#pragma once
// Header lookup and log values for the renderer's HTTP and SSDP sides.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirava::upnp {

// A log value: compact_for_log of the value, or "<none>".
std::string or_none(const std::optional<std::string>& value, std::size_t limit);

// The value of the first "Name: value" line whose name matches (ASCII case
// ignored); lines are cut at every CR and every LF, request line and body
// included.
std::optional<std::string> find_header(std::string_view text, std::string_view name);

// find_header of each name, in one pass over the text: element i is what
// find_header(text, names[i]) gives.
std::vector<std::optional<std::string>> find_headers(std::string_view text, std::span<const std::string_view> names);

}  // namespace mirava::upnp
