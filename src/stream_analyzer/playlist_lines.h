#pragma once
// Line handling for playlist texts.
#include <string>
#include <string_view>
#include <vector>

namespace mirava::stream_analyzer {

// The text split at "\n", each piece trimmed of Unicode white space at
// both ends; empty pieces are kept (callers pass over them).
std::vector<std::string_view> trimmed_lines(std::string_view text);

}  // namespace mirava::stream_analyzer
