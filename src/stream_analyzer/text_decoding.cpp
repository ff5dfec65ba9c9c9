/*
 * Decodes and trims UTF-8 one sequence at a time. valid_sequence is the strict check the rest
 * leans on: decode_utf8_lossy copies what it accepts and has invalid_subpart measure what it
 * refuses, while trim_unicode uses it to read the code point at either end. Trimming and splitting
 * return views into the caller's text, so that text must outlive them.
 */
#include "stream_analyzer/text_decoding.h"

#include <cstdint>

namespace mirava {

namespace {

// Length of a valid UTF-8 sequence at the start of `s`, or 0.
std::size_t valid_sequence(std::string_view s, char32_t* out = nullptr)
{
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    if (s.empty())
        return 0;
    unsigned char c = b(0);
    std::size_t n;
    char32_t cp;
    char32_t min;
    // C0 and C1 could only begin overlong forms of ASCII, and F5 upward would pass U+10FFFF, so
    // none of them is taken as a lead byte.
    if (c < 0x80) {
        if (out)
            *out = c;
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        n = 2, cp = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < n; ++i) {
        if (i >= s.size() || (b(i) & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b(i) & 0x3F);
    }
    // Catches what the bit patterns let through: E0 80 80 decodes to 0, below the three-byte
    // minimum of 0x800, and ED A0 80 decodes to the surrogate 0xD800.
    if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
        return 0;
    if (out)
        *out = cp;
    return n;
}

// Bytes that belong to one maximal invalid subpart starting at `s`.
std::size_t invalid_subpart(std::string_view s)
{
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    // Needs a non-empty text. The result is at least 1, which keeps the loop in decode_utf8_lossy
    // moving forward.
    unsigned char c = b(0);
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c == 0xE0) n = 3, lo = 0xA0;
    else if (c == 0xED) n = 3, hi = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) n = 3;
    else if (c == 0xF0) n = 4, lo = 0x90;
    else if (c == 0xF4) n = 4, hi = 0x8F;
    else if (c >= 0xF1 && c <= 0xF3) n = 4;
    else return 1;
    std::size_t i = 1;
    // The second byte has a narrower range after E0, ED, F0 and F4. So ED A0 80 counts as three
    // invalid parts of one byte each, while E2 82 before a letter is one part of two bytes.
    if (i < s.size() && b(i) >= lo && b(i) <= hi) {
        ++i;
        while (i < n && i < s.size() && (b(i) & 0xC0) == 0x80)
            ++i;
    }
    return i;
}

bool is_unicode_space(char32_t c)
{
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

// Start of the last UTF-8 sequence of a non-empty valid text.
std::size_t last_sequence_start(std::string_view s)
{
    // An empty text would make this wrap around, so trim_unicode tests for that first.
    std::size_t i = s.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80)
        --i;
    return i;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        if (std::size_t n = valid_sequence(bytes)) {
            out.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
        } else {
            out.append("\xEF\xBF\xBD");
            bytes.remove_prefix(invalid_subpart(bytes));
        }
    }
    return out;
}

std::string_view trim_unicode(std::string_view text)
{
    while (!text.empty()) {
        char32_t cp = 0;
        std::size_t n = valid_sequence(text, &cp);
        if (n == 0 || !is_unicode_space(cp))
            break;
        text.remove_prefix(n);
    }
    while (!text.empty()) {
        std::size_t start = last_sequence_start(text);
        char32_t cp = 0;
        // The sequence must reach exactly to the end of the text; otherwise the tail is not one
        // whole character and trimming stops.
        if (valid_sequence(text.substr(start), &cp) != text.size() - start || !is_unicode_space(cp))
            break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

std::vector<std::string_view> trimmed_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (true) {
        auto nl = text.find('\n');
        lines.push_back(trim_unicode(text.substr(0, nl)));
        if (nl == std::string_view::npos)
            break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

std::string ascii_upper(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

}  // namespace mirava
