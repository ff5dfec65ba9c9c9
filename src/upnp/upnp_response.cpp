/*
 * Makes peer-supplied and stored text fit for XML replies, either by checking that it can serve as
 * an element name or by escaping it as element content. Both walk the text by UTF-8 steps, so the
 * character tests see whole code points and not bytes.
 */
#include "upnp/upnp_response.h"

#include "base/text.h"

namespace mirava::upnp {

namespace {

bool is_name_start(char32_t c)
{
    // The colon is left out on purpose, and the gaps at 0xD7 and 0xF7 exclude the multiplication
    // and division signs.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= 0xC0 && c <= 0xD6) ||
           (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
           (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
           (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
           (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool is_name_char(char32_t c)
{
    return is_name_start(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
           (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// XML 1.0's Char production.
bool is_xml_char(char32_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

}  // namespace

bool is_xml_local_name(std::string_view text)
{
    // The first character has the stricter rule: "Play2" passes, while "2Play", "u:Play" and an
    // empty text fail.
    return !text.empty() && all_utf8_steps(text, [](const Utf8Step& step, std::size_t at) {
               return step.valid && (at == 0 ? is_name_start(step.code_point) : is_name_char(step.code_point));
           });
}

std::string xml_escape(std::string_view text)
{
    std::string out;
    // A lower guess only, as escapes lengthen the text: "a<b" grows from 3 bytes to 6.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Step step = utf8_step(text, i);
        // One character XML cannot hold (or a broken sequence) would make
        // the whole document unreadable for every control point.
        if (!step.valid || !is_xml_char(step.code_point))
            out += REPLACEMENT_CHARACTER;
        else if (step.code_point == '&')
            out += "&amp;";
        else if (step.code_point == '<')
            out += "&lt;";
        else if (step.code_point == '>')
            out += "&gt;";
        else
            out += text.substr(i, step.length);
        // Advances over the input's bytes, not the output's, so an inserted "&amp;" is not escaped
        // again; input that already holds "&amp;" does become "&amp;amp;".
        i += step.length;
    }
    return out;
}

}  // namespace mirava::upnp
