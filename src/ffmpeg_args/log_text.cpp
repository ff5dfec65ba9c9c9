#include "ffmpeg_args/log_text.h"

namespace mirava {

std::string truncate_with_ellipsis(std::string_view text, std::size_t max_chars)
{
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            continue;  // a continuation byte belongs to the previous character
        if (chars == max_chars)
            return std::string(text.substr(0, i)) + "...";
        ++chars;
    }
    return std::string(text);
}

std::string url_for_log(std::string_view url)
{
    auto q = url.find('?');
    std::string shown = q == std::string_view::npos ? std::string(url) : std::string(url.substr(0, q)) + "?...";
    return truncate_with_ellipsis(shown, LOG_URL_MAX_CHARS);
}

}  // namespace mirava
