/*
 * Replaces HTML character references with the UTF-8 characters they name. decode_html_entities
 * copies the text between ampersands and hands each '&' to the numeric or the named decoder. A
 * decoder appends to the shared output and returns the consumed length only on success; otherwise
 * it leaves the output untouched and the '&' stays as text. Output is not scanned again, so
 * "&amp;lt;" becomes "&lt;", not "<".
 */
#include "upnp/html_entities.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "upnp/html_entity_table.h"

namespace mirava::upnp {
namespace {

// Longest named reference in the HTML table is 31 characters
// ("CounterClockwiseContourIntegral"); longer runs cannot match.
constexpr std::size_t MAX_ENTITY_NAME = 32;

// Does not check its input: numeric_code_point must already have removed surrogates and values
// above 0x10FFFF.
void append_utf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // Example: 0x20AC splits into 0x2, 0x02 and 0x2C, giving the bytes E2 82 AC.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// HTML maps numeric references in 0x80..0x9F to the Windows-1252 characters
// that pages mean by them.
constexpr char32_t WINDOWS_1252[32] = {
    0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x8D,   0x017D, 0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178,
};

char32_t numeric_code_point(std::uint64_t value)
{
    // These have no usable character, so the reference still counts as decoded but yields U+FFFD.
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0xFFFD;
    if (value >= 0x80 && value <= 0x9F)
        return WINDOWS_1252[value - 0x80];
    return static_cast<char32_t>(value);
}

// Plain comparisons ignore the locale and accept a negative char, for which std::isdigit is
// undefined.
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ascii_alnum(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A numeric reference "&#123;" or "&#x7B;" starting at `amp`; returns the
// length consumed and appends the character, or nothing when malformed.
std::optional<std::size_t> decode_numeric(std::string_view text, std::size_t amp, std::string& out)
{
    // Skips "&#", which the caller has already seen.
    std::size_t i = amp + 2;
    const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
    if (hex)
        ++i;
    const std::size_t digits_start = i;
    std::uint64_t value = 0;
    while (i < text.size() && (hex ? is_ascii_hex(text[i]) : is_ascii_digit(text[i]))) {
        const char c = text[i];
        // Setting bit 0x20 lowers the letter: 'B' becomes 'b', which gives 11.
        const unsigned digit = is_ascii_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
        // Saturate: anything past the last code point is replaced anyway.
        value = std::min<std::uint64_t>(value * (hex ? 16 : 10) + digit, 0x110000);
        ++i;
    }
    // Refuses "&#;" and "&#x;", which have no digits, and a reference without its closing
    // semicolon.
    if (i == digits_start || i >= text.size() || text[i] != ';')
        return std::nullopt;
    append_utf8(out, numeric_code_point(value));
    return i + 1 - amp;
}

std::optional<std::size_t> decode_named(std::string_view text, std::size_t amp, std::string& out)
{
    std::size_t i = amp + 1;
    // Digits belong to names such as "frac12". The limit keeps a long run of letters after a stray
    // '&' from being scanned to its end.
    while (i < text.size() && i - amp <= MAX_ENTITY_NAME && is_ascii_alnum(text[i]))
        ++i;
    if (i == amp + 1 || i >= text.size() || text[i] != ';')
        return std::nullopt;
    const std::string_view name = text.substr(amp + 1, i - amp - 1);
    // The binary search needs the table sorted by name in byte order; an entry out of place could
    // be missed.
    auto found = std::lower_bound(HTML_ENTITIES.begin(), HTML_ENTITIES.end(), name,
                                  [](const HtmlEntity& e, std::string_view n) { return e.name < n; });
    // lower_bound gives the first name not less than the one sought, which may be a different
    // name.
    if (found == HTML_ENTITIES.end() || found->name != name)
        return std::nullopt;
    out += found->value;
    return i + 1 - amp;
}

}  // namespace

std::string decode_html_entities(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t amp = text.find('&', i);
        if (amp == std::string_view::npos) {
            out += text.substr(i);
            break;
        }
        out += text.substr(i, amp - i);
        std::optional<std::size_t> used;
        if (amp + 1 < text.size() && text[amp + 1] == '#')
            used = decode_numeric(text, amp, out);
        else
            used = decode_named(text, amp, out);
        if (used) {
            i = amp + *used;
        } else {
            // Only the '&' is passed over, so a reference right behind it is still found: "&&lt;"
            // becomes "&<".
            out += '&';
            i = amp + 1;
        }
    }
    return out;
}

}  // namespace mirava::upnp
