#include "upnp/text_helpers.h"

#include "models/text.h"

namespace mirava::upnp {
namespace {

// One decoded code point and its length in bytes; an invalid sequence gives
// a one-byte step with a code point no table matches.
struct Decoded {
    char32_t code_point;
    std::size_t length;
};

constexpr char32_t invalid_code_point = 0xFFFFFFFF;

Decoded decode_at(std::string_view text, std::size_t i)
{
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80)
        return {lead, 1};
    std::size_t length = 0;
    char32_t cp = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        cp = lead & 0x07;
    } else {
        return {invalid_code_point, 1};
    }
    if (i + length > text.size())
        return {invalid_code_point, 1};
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return {invalid_code_point, 1};
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    return {cp, length};
}

std::string shorten(std::string_view text, std::size_t limit)
{
    std::string joined;
    for (auto piece : split_white_space(text)) {
        if (!joined.empty())
            joined += ' ';
        joined += piece;
    }
    std::size_t count = 0;
    for (std::size_t i = 0; i < joined.size(); i += decode_at(joined, i).length) {
        if (count == limit)
            return joined.substr(0, i) + "...";
        ++count;
    }
    return joined;
}

}  // namespace

std::string_view trim_white_space(std::string_view text)
{
    return trim_unicode_whitespace(text);
}

std::vector<std::string_view> split_white_space(std::string_view text)
{
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        auto d = decode_at(text, i);
        if (is_unicode_whitespace(d.code_point)) {
            if (i > start)
                pieces.push_back(text.substr(start, i - start));
            start = i + d.length;
        }
        i += d.length;
    }
    if (text.size() > start)
        pieces.push_back(text.substr(start));
    return pieces;
}

std::string compact_for_log(std::string_view text, std::size_t limit)
{
    return shorten(text, limit);
}

std::string truncate_for_log(std::string_view text, std::size_t limit)
{
    return shorten(text, limit);
}

std::optional<std::string> find_header(std::string_view text, std::string_view name)
{
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (auto colon = line.find(':'); colon != std::string_view::npos) {
            if (ascii_iequal(trim_white_space(line.substr(0, colon)), name))
                return std::string(trim_white_space(line.substr(colon + 1)));
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::string_view first_code_points(std::string_view text, std::size_t n)
{
    std::size_t i = 0;
    for (std::size_t count = 0; i < text.size() && count < n; ++count)
        i += decode_at(text, i).length;
    return text.substr(0, i);
}

std::string_view first_line(std::string_view text)
{
    std::string_view line = text.substr(0, text.find('\n'));
    if (line.size() < text.size() && !line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

std::string or_none(const std::optional<std::string>& value, std::size_t limit)
{
    return value ? compact_for_log(*value, limit) : std::string("<none>");
}

std::string join(const std::vector<std::string>& list, std::string_view separator)
{
    std::string out;
    for (const auto& entry : list) {
        if (!out.empty())
            out += separator;
        out += entry;
    }
    return out;
}

}  // namespace mirava::upnp
