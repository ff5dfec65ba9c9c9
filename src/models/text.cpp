/*
 * Trims, checks and repairs UTF-8 text through one strict decoder. decode moves its index only on
 * success, so after a failure each caller chooses what to do: trimming stops, validation fails,
 * and lossy_utf8 replaces one byte and goes on.
 */
#include "models/text.h"

#include <optional>

namespace mirava {

namespace {

// Decodes one scalar value at `i`; nullopt for an invalid sequence.
std::optional<char32_t> decode(std::string_view s, std::size_t& i)
{
    // The index must be below the size, as the first byte is read unchecked.
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len = 0;
    char32_t cp = 0;
    // The smallest value that needs this length. It refuses overlong forms: C0 80 would decode to
    // 0, below 0x80.
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2; cp = b0 & 0x1F; min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3; cp = b0 & 0x0F; min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4; cp = b0 & 0x07; min = 0x10000;
    } else {
        return std::nullopt;
    }
    if (i + len > s.size())
        return std::nullopt;
    for (int k = 1; k < len; ++k) {
        unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80)
            return std::nullopt;
        // Each following byte adds six bits: E2 80 83 goes from 2 to 0x80 to 0x2003, a white space
        // character.
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return std::nullopt;
    i += len;
    return cp;
}

// Length of the white space that ends `s`, scanning whole scalar values.
std::size_t trailing_whitespace(std::string_view s)
{
    std::size_t end = s.size();
    while (end > 0) {
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4)
            --start;
        std::size_t i = start;
        auto cp = decode(s, i);
        // The decoded character must end exactly at the end; otherwise a space followed by a stray
        // 0x80 would be trimmed along with that bad byte.
        if (!cp || i != end || !is_unicode_whitespace(*cp))
            break;
        end = start;
    }
    return s.size() - end;
}

}  // namespace

bool is_unicode_whitespace(char32_t c)
{
    // U+200B and U+FEFF are not in the set, so trimming leaves them.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The result is a view into the caller's text and must not outlive it. Invalid bytes stop the
// trimming at either end.
std::string_view trim_unicode_whitespace(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t next = i;
        auto cp = decode(text, next);
        if (!cp || !is_unicode_whitespace(*cp))
            break;
        i = next;
    }
    text.remove_prefix(i);
    text.remove_suffix(trailing_whitespace(text));
    return text;
}

bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

bool is_valid_utf8(std::string_view bytes)
{
    std::size_t i = 0;
    while (i < bytes.size())
        if (!decode(bytes, i))
            return false;
    return true;
}

std::string lossy_utf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t start = i;
        if (decode(bytes, i)) {
            out.append(bytes.substr(start, i - start));
        } else {
            out += "\xEF\xBF\xBD";
            // Advances one byte per failure, so a cut-off E2 80 becomes two replacement
            // characters.
            i = start + 1;
        }
    }
    return out;
}

bool ascii_iequal(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    // Bytes outside A to Z stay as they are, so accented letters match only in the same case.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

}  // namespace mirava
