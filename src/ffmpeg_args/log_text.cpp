/*
 * Shortens text for the log; a URL loses its query before the cut, so a long query does not use up
 * the length limit.
 */
#include "ffmpeg_args/log_text.h"

#include "base/text.h"

namespace mirava {

std::string truncate_with_ellipsis(std::string_view text, std::size_t max_chars)
{
    return cut_for_log(text, max_chars);
}

std::string url_for_log(std::string_view url)
{
    auto q = url.find('?');
    std::string shown = q == std::string_view::npos ? std::string(url) : std::string(url.substr(0, q)) + "?...";
    return truncate_with_ellipsis(shown, LOG_URL_MAX_CHARS);
}

}  // namespace mirava
