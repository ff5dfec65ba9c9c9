#pragma once
// Where a JSON reader stopped, as its error messages name it.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace mirava::models::json_detail {

// " at line L column C" of byte `offset` (both counted from 1; a column is
// a byte).
inline std::string position_text(std::string_view text, std::size_t offset)
{
    offset = std::min(offset, text.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start + 1);
}

}  // namespace mirava::models::json_detail
