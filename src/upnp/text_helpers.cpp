#include "upnp/text_helpers.h"

#include "base/text.h"

#include <algorithm>

namespace mirava::upnp {

std::optional<std::string> find_header(std::string_view text, std::string_view name)
{
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (auto colon = line.find(':'); colon != std::string_view::npos) {
            if (ascii_iequal(trim_unicode_whitespace(line.substr(0, colon)), name))
                return std::string(trim_unicode_whitespace(line.substr(colon + 1)));
        }
        // When no line end was left, end is text.size(), so start moves past it and the loop
        // stops.
        start = end + 1;
    }
    return std::nullopt;
}

std::vector<std::optional<std::string>> find_headers(std::string_view text, std::span<const std::string_view> names)
{
    std::vector<std::optional<std::string>> found(names.size());
    std::size_t missing = names.size();
    for (std::string_view rest = text; missing > 0;) {
        const std::size_t cut = std::min(rest.find_first_of("\r\n"), rest.size());
        const std::string_view line = rest.substr(0, cut);
        if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            const std::string_view name = trim_unicode_whitespace(line.substr(0, colon));
            // No break after a match, so a name listed twice in `names` fills both elements;
            // `!found[i]` keeps the first line's value and stops `missing` from being lowered
            // twice.
            for (std::size_t i = 0; i < names.size(); ++i)
                if (!found[i] && ascii_iequal(name, names[i])) {
                    found[i] = std::string(trim_unicode_whitespace(line.substr(colon + 1)));
                    --missing;
                }
        }
        if (cut == rest.size())
            break;
        rest.remove_prefix(cut + 1);
    }
    return found;
}

std::string or_none(const std::optional<std::string>& value, std::size_t limit)
{
    return value ? compact_for_log(*value, limit) : std::string("<none>");
}

}  // namespace mirava::upnp
