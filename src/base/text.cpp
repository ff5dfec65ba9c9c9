/*
 * Decodes UTF-8 one step at a time and builds trimming, splitting, cutting and escaping on those
 * steps. utf8_step reads at an offset and reports how many bytes it used; the loops add that
 * length to move on, and since it is at least 1 they also end on broken input. Some loops take
 * ASCII bytes without the decoder, as each is a character of its own. Functions returning a
 * string_view point into the caller's text, which must outlive the result; those returning
 * std::string give an own copy. No state is kept between calls.
 */
#include "base/text.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace mirava {

namespace {

constexpr char32_t REPLACEMENT_CODE_POINT = 0xFFFD;

// Plain char may be signed, where byte 0xC2 would be negative and pass a test such as `< 0x80`;
// range checks on bytes therefore go through here.
unsigned char byte_at(std::string_view text, std::size_t i) { return static_cast<unsigned char>(text[i]); }

// The well-formed sequences by lead byte (Unicode's table of them): their
// length and the allowed range of the second byte; later bytes are always
// 80..BF. The ranges leave out overlong forms, surrogates and values past
// U+10FFFF, so a sequence is invalid exactly where a byte leaves them.
struct LeadRule {
    unsigned char first_lead, last_lead;
    std::size_t length;
    unsigned char low, high;
};

// Bytes 80..C1 and F5..FF are in no row, so they can never start a sequence.
constexpr LeadRule LEAD_RULES[] = {
    {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF}, {0xE1, 0xEC, 3, 0x80, 0xBF},
    {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF}, {0xF0, 0xF0, 4, 0x90, 0xBF},
    {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
};

const LeadRule* lead_rule(unsigned char lead)
{
    for (const auto& rule : LEAD_RULES)
        if (lead >= rule.first_lead && lead <= rule.last_lead)
            return &rule;
    return nullptr;
}

// Writes exactly `digits` digits, highest first, with leading zeros: value 0x1B with 2 digits
// shifts by 4 and then 0 and gives "1B"; 0x85 with 4 digits gives "0085".
void append_hex(std::string& out, unsigned value, int digits)
{
    static constexpr char HEX[] = "0123456789ABCDEF";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out.push_back(HEX[(value >> shift) & 0xF]);
}

}  // namespace

// `at` must be below text.size(), as the lead byte is read without a check. Callers advance by the
// returned length whether or not the step is valid.
Utf8Step utf8_step(std::string_view text, std::size_t at)
{
    const unsigned char lead = byte_at(text, at);
    if (lead < 0x80)
        return {lead, 1, true};
    const LeadRule* rule = lead_rule(lead);
    if (!rule)
        return {REPLACEMENT_CODE_POINT, 1, false};
    // The shift leaves the payload bits of the lead byte: mask 0x1F for length 2, 0x0F for 3 and
    // 0x07 for 4. For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
    char32_t cp = lead & (0x7Fu >> rule->length);
    for (std::size_t k = 1; k < rule->length; ++k) {
        const std::size_t i = at + k;
        const unsigned char low = k == 1 ? rule->low : 0x80;
        const unsigned char high = k == 1 ? rule->high : 0xBF;
        // The k bytes accepted so far form the invalid step, and the byte that failed is left for
        // the next one. In E2 82 41 the third byte fails at k = 2, so the step has length 2 and 41
        // is then read as "A".
        if (i >= text.size() || byte_at(text, i) < low || byte_at(text, i) > high)
            return {REPLACEMENT_CODE_POINT, k, false};
        cp = (cp << 6) | (byte_at(text, i) & 0x3Fu);
    }
    return {cp, rule->length, true};
}

bool is_valid_utf8(std::string_view bytes)
{
    return all_utf8_steps(bytes, [](const Utf8Step& step, std::size_t) { return step.valid; });
}

std::string lossy_utf8(std::string_view bytes)
{
    std::string out;
    // Only a first guess: a single invalid byte becomes three bytes, so the result can be longer
    // than the input.
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const auto step = utf8_step(bytes, i);
        if (step.valid)
            out.append(bytes.substr(i, step.length));
        else
            out.append(REPLACEMENT_CHARACTER);
        i += step.length;
    }
    return out;
}

// The cut falls between decoding steps, never inside a valid character. With n = 0 the result is
// empty, and with n past the end it is the whole text.
std::string_view first_code_points(std::string_view text, std::size_t n)
{
    std::size_t i = 0;
    for (std::size_t count = 0; i < text.size() && count < n; ++count)
        i += byte_at(text, i) < 0x80 ? 1 : utf8_step(text, i).length;
    return text.substr(0, i);
}

namespace {

// Unicode White_Space (tab, line breaks, NEL, NBSP, the ideographic space…).
bool is_unicode_whitespace(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text)
{
    // Most texts are headers and values with ASCII ends: when both ends are
    // ASCII after the ASCII white space is gone, those bytes are where the
    // full walk would stop too (an ASCII byte is always a character of its
    // own, even after a broken sequence), and the walk is skipped.
    const auto ascii_space = [](char c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20; };
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && ascii_space(text[first]))
        ++first;
    while (last > first && ascii_space(text[last - 1]))
        --last;
    if (first == last)
        return std::string_view();
    if (byte_at(text, first) < 0x80 && byte_at(text, last - 1) < 0x80)
        return text.substr(first, last - first);

    // These start values mean that nothing worth keeping was seen: start is past end until the
    // walk meets such a character, so a text of only white space gives an empty view.
    std::size_t start = text.size();
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto step = utf8_step(text, i);
        // An invalid sequence counts as content, so broken bytes at either end are kept. start is
        // set by the first such step, end moves on with each later one.
        if (!step.valid || !is_unicode_whitespace(step.code_point)) {
            start = std::min(start, i);
            end = i + step.length;
        }
        i += step.length;
    }
    return start < end ? text.substr(start, end - start) : std::string_view();
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view text)
{
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();) {
        // An ASCII byte is a character of its own: only the others need the walk.
        const unsigned char b = byte_at(text, i);
        const auto step = b < 0x80 ? Utf8Step{b, 1, true} : utf8_step(text, i);
        if (step.valid && is_unicode_whitespace(step.code_point)) {
            // Two white space characters in a row, or one at the very start, leave i equal to
            // start, and no empty piece is added.
            if (i > start)
                pieces.push_back(text.substr(start, i - start));
            start = i + step.length;
        }
        i += step.length;
    }
    // The last piece has no white space after it to close it, so it is added here.
    if (text.size() > start)
        pieces.push_back(text.substr(start));
    return pieces;
}

bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

std::string_view first_line(std::string_view text)
{
    std::string_view line = text.substr(0, text.find('\n'));
    // A smaller size means that an LF was found: "a\r\n" gives "a", while "a\r" without an LF
    // keeps its CR.
    if (line.size() < text.size() && line.ends_with('\r'))
        line.remove_suffix(1);
    return line;
}

// Works on bytes and ignores the locale. UTF-8 bytes from 0x80 up are outside A..Z, so other
// letters pass through unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = ascii_lower(c);
    return out;
}

std::string ascii_upper(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool ascii_iequal(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    return true;
}

std::string cut_for_log(std::string_view text, std::size_t limit)
{
    const std::string_view kept = first_code_points(text, limit);
    // kept is a prefix of text, so equal sizes prove that nothing was cut. The three dots come on
    // top of the limit: "abcdef" with limit 4 gives "abcd...".
    if (kept.size() == text.size())
        return std::string(text);
    return std::string(kept) + "...";
}

std::string url_for_log(std::string_view url)
{
    // The query goes first, before the length cut, so its contents are dropped however short the
    // URL is.
    const auto query = url.find('?');
    const std::string shown = query == std::string_view::npos ? std::string(url)
                                                              : std::string(url.substr(0, query)) + "?...";
    return cut_for_log(shown, LOG_URL_MAX_CHARS);
}

std::string compact_for_log(std::string_view text, std::size_t limit)
{
    return cut_for_log(join(split_unicode_whitespace(text), " "), limit);
}

namespace {

bool is_control(const Utf8Step& step)
{
    const char32_t c = step.code_point;
    return step.valid && (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F));
}

}  // namespace

bool has_control_character(std::string_view text)
{
    return !all_utf8_steps(text, [](const Utf8Step& step, std::size_t) { return !is_control(step); });
}

// Invalid sequences are copied as they are; a caller that needs valid UTF-8 must run lossy_utf8 as
// well.
std::string escape_control_characters(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // Runs of printable ASCII, most of any line, are copied whole.
        std::size_t printable = i;
        // The run stops at controls, DEL and bytes from 0x80 up, and only these reach the decoder
        // below.
        while (printable < text.size() && byte_at(text, printable) >= 0x20 && byte_at(text, printable) < 0x7F)
            ++printable;
        if (printable > i) {
            out.append(text.substr(i, printable - i));
            i = printable;
            continue;
        }
        const auto step = utf8_step(text, i);
        const char32_t c = step.code_point;
        if (!is_control(step)) {
            out.append(text.substr(i, step.length));
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x80) {
            out += "\\x";
            append_hex(out, c, 2);
        } else {
            out += "\\u";
            append_hex(out, c, 4);
        }
        i += step.length;
    }
    return out;
}

int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::optional<char> percent_escape_at(std::string_view text, std::size_t at)
{
    // Both digits must lie inside the text: for "%41", at = 0 gives 2 < 3 and passes, while "%4"
    // stops here.
    if (at + 2 >= text.size() || text[at] != '%')
        return std::nullopt;
    const int high = hex_digit_value(text[at + 1]);
    const int low = hex_digit_value(text[at + 2]);
    if (high < 0 || low < 0)
        return std::nullopt;
    return static_cast<char>(high * 16 + low);
}

// One pass, and decoded output is not read again: "%2541" becomes "%41", not "A". The result may
// hold any byte, including zero or broken UTF-8.
std::string percent_decode_lenient(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The test asks whether an escape was found, not what it holds, so "%00" yields a zero
        // byte. Adding 2 skips the digits, and the loop's own step skips the "%".
        if (auto byte = percent_escape_at(text, i)) {
            out.push_back(*byte);
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string os_error_text(int code)
{
    char buffer[256];
    // This uses the GNU form of strerror_r, which returns the message pointer; the message may be
    // a fixed string outside buffer, so the returned pointer has to be used.
    const char* message = strerror_r(code, buffer, sizeof buffer);
    return std::string(message) + " (os error " + std::to_string(code) + ")";
}

std::string os_error_text(const std::error_code& ec)
{
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

}  // namespace mirava
