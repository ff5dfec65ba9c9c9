/*
 * Cuts a playlist text at its newlines in a single pass; n newlines give n + 1 entries, so an
 * empty text gives one empty entry.
 */
#include "stream_analyzer/playlist_lines.h"

#include "base/text.h"

namespace mirava::stream_analyzer {

std::vector<std::string_view> trimmed_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (true) {
        auto nl = text.find('\n');
        lines.push_back(trim_unicode_whitespace(text.substr(0, nl)));
        if (nl == std::string_view::npos)
            break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

}  // namespace mirava::stream_analyzer
