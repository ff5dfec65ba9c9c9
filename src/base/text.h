#pragma once
// The text rules every layer shares: UTF-8 decoding with replacement,
// Unicode white space, ASCII case, joins, shortening for the log, percent
// escapes and the operating system's error text. One decoder serves all of them, so two
// callers never disagree on where a character starts or ends.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace mirava {

inline constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// One step of UTF-8 decoding at a byte offset. An invalid sequence is the
// "maximal subpart" browsers replace with one U+FFFD: the longest prefix of
// a well-formed sequence, or one byte when not even the first byte starts one.
struct Utf8Step {
    char32_t code_point;  // U+FFFD when !valid
    std::size_t length;   // at least 1
    bool valid;
};
Utf8Step utf8_step(std::string_view text, std::size_t at);

// True when `keep(step, offset)` holds for every step of the text (stops at
// the first that fails).
template <class Keep>
bool all_utf8_steps(std::string_view text, Keep keep)
{
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Step step = utf8_step(text, i);
        if (!keep(step, i))
            return false;
        i += step.length;
    }
    return true;
}

bool is_valid_utf8(std::string_view bytes);
// Every invalid sequence becomes one U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// The first n characters; an invalid sequence counts as one.
std::string_view first_code_points(std::string_view text, std::size_t n);

// White space here is Unicode White_Space (tab, line breaks, NEL, NBSP, the
// ideographic space…).
std::string_view trim_unicode_whitespace(std::string_view text);
// The pieces between runs of white space; empty pieces are dropped.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);
bool is_blank(std::string_view text);
// The text up to its first LF, without that LF and one CR before it (a CR
// that no LF follows stays).
std::string_view first_line(std::string_view text);

char ascii_lower(char c);
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
// Equal when ASCII letters are compared without case.
bool ascii_iequal(std::string_view a, std::string_view b);

template <class Pieces>
std::string join(const Pieces& pieces, std::string_view separator)
{
    std::string out;
    bool first = true;
    for (const auto& piece : pieces) {
        if (!first)
            out += separator;
        out += piece;
        first = false;
    }
    return out;
}

// The bound for a logged value that has no limit of its own.
inline constexpr std::size_t LOG_VALUE_LIMIT = 512;
// The first `limit` characters and "..." when anything was cut.
std::string cut_for_log(std::string_view text, std::size_t limit = LOG_VALUE_LIMIT);
// The bound for a logged URL.
inline constexpr std::size_t LOG_URL_MAX_CHARS = 240;
// A URL for the log: its query replaced by "?..." (it may carry tokens),
// then cut_for_log to LOG_URL_MAX_CHARS (which may cut into the "?...").
std::string url_for_log(std::string_view url);
// Runs of white space become one blank (none at either end), then
// cut_for_log.
std::string compact_for_log(std::string_view text, std::size_t limit);
// C0 controls, DEL and the C1 controls.
bool has_control_character(std::string_view text);
// Control characters as visible escapes ("\n", "\r", "\t", "\x1B",
// "\u0085"), so that a logged value can never start a line of its own.
std::string escape_control_characters(std::string_view text);

// An optional "+" and one or more ASCII digits, nothing else around them;
// nothing when the value does not fit in `Unsigned`.
template <class Unsigned = std::uint64_t>
std::optional<Unsigned> parse_unsigned_decimal(std::string_view text)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    Unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<Unsigned>(c - '0');
        if (value > (std::numeric_limits<Unsigned>::max() - digit) / 10)
            return std::nullopt;
        value = static_cast<Unsigned>(value * 10 + digit);
    }
    return value;
}

// The value of an ASCII hexadecimal digit (either case), or -1.
int hex_digit_value(char c);
// The byte that "%XY" at `at` stands for, X and Y hexadecimal digits;
// nothing when no such escape starts there.
std::optional<char> percent_escape_at(std::string_view text, std::size_t at);
// Every "%XY" escape decoded; any other "%" stays as written.
std::string percent_decode_lenient(std::string_view text);

// "{message} (os error {code})": the form of every failed system call.
std::string os_error_text(int code);
std::string os_error_text(const std::error_code& ec);

}  // namespace mirava
