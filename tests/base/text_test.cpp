/*
 * Pins down the text helpers used for decoding, trimming, cutting, logging and escaping, mostly
 * through tables of inputs with their exact results. One shared table of malformed UTF-8 is run
 * through many of the helpers, so that they agree on where each character starts and ends. The
 * remaining tests take one concern each and concentrate on boundaries: limits that are just met or
 * just passed, empty input, and sequences cut short. Expected values are written as raw bytes
 * where the exact encoding matters.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace mirava {
namespace {

// This must stay above the MALFORMED table: namespace-scope objects in one file are initialised
// from top to bottom, and the table's rows copy this string.
const std::string fffd(REPLACEMENT_CHARACTER);

std::string repeat_fffd(int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += fffd;
    return out;
}

// Malformed UTF-8 as peers send it. `lossy` is what a browser shows (one
// U+FFFD per maximal subpart); `characters` is how many characters the
// decoder sees, which every function that counts or cuts must agree on.
struct Malformed {
    std::string_view name;
    std::string bytes;
    std::string lossy;
    std::size_t characters;
};

// Some literals are split, as in "\x82" "A", because a hex escape takes every hex digit that
// follows and would swallow the letter. The mixed row counts ten: a, then F1 80 80, E1 80 and C2
// as one each, b, 80, c, 80 and BF separately, d. Overlong and surrogate forms count one per byte,
// since their second byte is already outside the range the lead byte allows.
const Malformed MALFORMED[] = {
    {"cut three-byte sequence", "\xE2\x82", fffd, 1},
    {"cut sequence before a letter", "\xE2\x82" "A", fffd + "A", 2},
    {"cut four-byte sequence", "\xF0\x9F\x98", fffd, 1},
    {"overlong slash", "\xC0\xAF", repeat_fffd(2), 2},
    {"overlong three bytes", "\xE0\x80\xAF", repeat_fffd(3), 3},
    {"overlong NBSP", "\xE0\x82\xA0", repeat_fffd(3), 3},
    {"surrogate", "\xED\xA0\x80", repeat_fffd(3), 3},
    {"past U+10FFFF", "\xF4\x90\x80\x80", repeat_fffd(4), 4},
    {"five-byte form", "\xF8\x88\x80\x80\x80", repeat_fffd(5), 5},
    {"lone continuation", "\x80", fffd, 1},
    {"bytes never in UTF-8", "\xFE\xFF", repeat_fffd(2), 2},
    {"mixed", "a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d",
     "a" + repeat_fffd(3) + "b" + fffd + "c" + repeat_fffd(2) + "d", 10},
};

TEST(Text, EveryFunctionAgreesOnMalformedInput)
{
    for (const auto& c : MALFORMED) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(is_valid_utf8(c.bytes));
        EXPECT_EQ(lossy_utf8(c.bytes), c.lossy);
        EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.bytes)));

        std::size_t steps = 0;
        // The walk ends only if each step has a length above zero, for invalid bytes too.
        for (std::size_t i = 0; i < c.bytes.size(); i += utf8_step(c.bytes, i).length)
            ++steps;
        EXPECT_EQ(steps, c.characters);
        EXPECT_EQ(first_code_points(c.bytes, c.characters), c.bytes);
        // Each row has at least one character, so the subtraction cannot wrap around. For a
        // one-character row this asks for zero characters and gets an empty result.
        EXPECT_LT(first_code_points(c.bytes, c.characters - 1).size(), c.bytes.size());
        EXPECT_EQ(cut_for_log(c.bytes, c.characters), c.bytes);
        // The dots appear only when something was removed; the check before this one, with the
        // full count, expects none.
        EXPECT_EQ(cut_for_log(c.bytes, c.characters - 1), std::string(first_code_points(c.bytes, c.characters - 1)) + "...");

        // Invalid bytes are never white space, wherever they stand.
        const std::string padded = " \u00a0" + c.bytes + "\u3000\n";
        EXPECT_EQ(trim_unicode_whitespace(padded), c.bytes);
        EXPECT_FALSE(is_blank(c.bytes));
        const std::string two_pieces = padded + "x";
        const auto pieces = split_unicode_whitespace(two_pieces);
        // The leading white space yields no empty piece, and the ideographic space and newline
        // together form one separator, which leaves the bytes and "x".
        ASSERT_EQ(pieces.size(), 2u);
        EXPECT_EQ(pieces[0], c.bytes);
        // The limit of 100 is above every row's count, so only the white space handling is at work
        // here.
        EXPECT_EQ(compact_for_log(padded, 100), c.bytes);

        // A raw 0x80 byte is not the control character U+0080, which takes two bytes in UTF-8, so
        // it is left alone.
        EXPECT_EQ(escape_control_characters(c.bytes), c.bytes);
        EXPECT_EQ(ascii_lower(c.bytes), ascii_lower(std::string_view(c.bytes)));
        EXPECT_TRUE(ascii_iequal(c.bytes, c.bytes));
    }
}

TEST(Text, DecodesWellFormedText)
{
    struct Case {
        std::string_view name;
        std::string bytes;
        char32_t first;
        std::size_t length;
    };
    // Several rows sit right beside a malformed one: E0 A0 80 is the smallest three-byte form,
    // while E0 82 A0 is overlong; F4 8F BF BF is the highest code point, while F4 90 80 80 lies
    // past it. The NUL row gives its length explicitly, because a plain literal would convert to
    // an empty string.
    const Case cases[] = {
        {"ASCII", "A", U'A', 1},
        {"NUL", std::string(1, '\0'), 0, 1},
        {"two bytes", "\xC3\xA9", 0xE9, 2},
        {"lowest three bytes", "\xE0\xA0\x80", 0x800, 3},
        {"last before surrogates", "\xED\x9F\xBF", 0xD7FF, 3},
        {"emoji", "\xF0\x9F\x98\x80", 0x1F600, 4},
        {"highest", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto step = utf8_step(c.bytes, 0);
        EXPECT_TRUE(step.valid);
        EXPECT_EQ(step.code_point, c.first);
        EXPECT_EQ(step.length, c.length);
        EXPECT_TRUE(is_valid_utf8(c.bytes));
        EXPECT_EQ(lossy_utf8(c.bytes), c.bytes);
    }
}

TEST(Text, TrimsUnicodeWhiteSpace)
{
    struct Case {
        std::string_view in, out;
    };
    // Only the ends are trimmed, so "a b" keeps its inner space. E3 80 is the start of U+3000 (E3
    // 80 80) and must not be taken for it when the last byte is missing.
    const Case cases[] = {
        {" Box ", "Box"},
        {"\t\r\n Box\n", "Box"},
        {"\u3000Box\u3000", "Box"},
        {"\u00a0\u2028A B\u205f", "A B"},
        {"\u2028 a b \u00a0", "a b"},
        {"\u200b", "\u200b"},  // zero-width space is not white space
        {"  ", ""},
        {"", ""},
        {"\xE3\x80", "\xE3\x80"},  // a cut sequence is not white space
        // ASCII white space outside, other white space or bytes just inside
        {" a\u3000 ", "a"},
        {"\t\u00a0b\t", "b"},
        {" a\xE3\x80 ", "a\xE3\x80"},
        {"\n \u2028\r", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(trim_unicode_whitespace(c.in), c.out);
    }
    // A run of different white space characters, such as the space and U+3000 before HTTP,
    // separates only once.
    const auto pieces = split_unicode_whitespace("GET\t /x \u3000HTTP/1.1");
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0], "GET");
    EXPECT_EQ(pieces[1], "/x");
    EXPECT_EQ(pieces[2], "HTTP/1.1");
    // Three characters are seven bytes here: three for each Chinese character and one for the
    // letter.
    EXPECT_EQ(first_code_points("直播abc", 3), "直播a");
}

TEST(Text, TakesTheFirstLine)
{
    EXPECT_EQ(first_line("GET / HTTP/1.1\r\nHost: x"), "GET / HTTP/1.1");
    EXPECT_EQ(first_line("GET /\nHost: x"), "GET /");
    EXPECT_EQ(first_line("GET /\r\r\n"), "GET /\r");  // one CR only
    EXPECT_EQ(first_line("GET /\r"), "GET /\r");      // no LF: nothing is taken off
    // A line break at the very start gives an empty first line; it is not skipped.
    EXPECT_EQ(first_line("\r\nGET /"), "");
    EXPECT_EQ(first_line(""), "");
}

TEST(Text, CompactsForLog)
{
    struct Case {
        std::string text;
        std::size_t limit;
        std::string want;
    };
    // White space is collapsed and trimmed before the limit is applied, and the dots come on top
    // of the limit: "abcdefg" with limit 6 gives nine characters. With limit 0, empty text stays
    // empty because nothing was cut.
    const Case cases[] = {
        {" \t\r\n ", 10, ""},
        {"GET  /x\t\tHTTP/1.1\r\n", 220, "GET /x HTTP/1.1"},
        {"a\u00a0\u2003b\u3000c", 10, "a b c"},  // Unicode white space collapses too
        {"abcdef", 6, "abcdef"},                // exactly the limit: whole
        {"abcdefg", 6, "abcdef..."},
        {"直播直播直播", 4, "直播直播..."},        // characters, not bytes
        {"", 0, ""},
        {"a", 0, "..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(compact_for_log(c.text, c.limit), c.want);
    }
    const std::string long_line(300, 'x');
    EXPECT_EQ(compact_for_log(long_line, 220), std::string(220, 'x').append("..."));
    EXPECT_EQ(cut_for_log("a  b", 3), "a  ...");  // cutting alone keeps white space
    // Characters of two, three and four bytes count one each.
    EXPECT_EQ(cut_for_log("\xC3\xA9\xE7\x9B\xB4\xF0\x9F\x98\x80", 3), "\xC3\xA9\xE7\x9B\xB4\xF0\x9F\x98\x80");
    // Two of the four characters are kept, which is five bytes (two and three), so the cut never
    // lands inside a sequence.
    EXPECT_EQ(cut_for_log("\xC3\xA9\xE7\x9B\xB4\xF0\x9F\x98\x80x", 2), "\xC3\xA9\xE7\x9B\xB4...");
}

TEST(Text, UrlForLogHidesTheQueryAndCuts)
{
    // Everything after the first question mark goes, including a later one.
    EXPECT_EQ(url_for_log("http://h/a.flv?token=secret&b=1?c"), "http://h/a.flv?...");
    EXPECT_EQ(url_for_log("http://h/a.flv"), "http://h/a.flv");
    const std::string long_path = "http://h/" + std::string(291, 'p');  // 300 characters
    EXPECT_EQ(url_for_log(long_path), long_path.substr(0, 240) + "...");
    // The cut applies after "?..." was added: it may cut into it.
    const std::string near = "http://h/" + std::string(229, 'p');  // 238 characters before '?'
    // The 238 characters plus "?..." make 242, so the cut at 240 keeps "?." and then adds its own
    // three dots.
    EXPECT_EQ(url_for_log(near + "?q=1"), near + "?." + "...");
}

TEST(Text, EscapesControlCharacters)
{
    struct Case {
        std::string_view name;
        std::string in, out;
    };
    const Case cases[] = {
        {"forged line", "http://x/\r\n[2026-01-01T00:00:00.000Z] fake", "http://x/\\r\\n[2026-01-01T00:00:00.000Z] fake"},
        {"tab", "a\tb", "a\\tb"},
        {"NUL, ESC, BEL, DEL", std::string("\0\x1B\x07\x7F", 4), "\\x00\\x1B\\x07\\x7F"},
        {"NEL", "a\u0085b", "a\\u0085b"},
        {"plain text kept", "caf\xC3\xA9 \\n 直播", "caf\xC3\xA9 \\n 直播"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(escape_control_characters(c.in), c.out);
    }
}

TEST(Text, FoldsAsciiCaseOnly)
{
    EXPECT_EQ(ascii_lower("HTTP://X.Y/ÄB"), "http://x.y/Äb");
    EXPECT_EQ(ascii_upper("ssdp:all é"), "SSDP:ALL é");
    EXPECT_TRUE(ascii_iequal("SUBSCRIBE", "subscribe"));
    // A prefix is not a match; the lengths must be equal as well.
    EXPECT_FALSE(ascii_iequal("SUBSCRIBE", "SUBSCRIB"));
    EXPECT_FALSE(ascii_iequal("\xC3\xA4", "\xC3\x84"));  // ä and Ä differ: ASCII only
}

TEST(Text, JoinsWithSeparators)
{
    EXPECT_EQ(join(std::vector<std::string>{}, ","), "");
    EXPECT_EQ(join(std::vector<std::string>{"a"}, ","), "a");
    EXPECT_EQ(join(std::vector<std::string_view>{"a", "", "b"}, " | "), "a |  | b");  // an empty piece keeps its place
}

TEST(Text, DecodesPercentEscapesLeniently)
{
    struct Case {
        std::string_view text;
        std::string_view decoded;
    };
    // An escape needs two hex digits after the percent sign; otherwise the sign is copied as it is
    // and decoding goes on with the next character. That is how "%%41" becomes "%A". The NUL row
    // needs an explicit length to keep its one byte.
    const Case cases[] = {
        {"a%20b%2Fc", "a b/c"},
        {"%e8%A7%86", "\xE8\xA7\x86"},  // either case, byte by byte
        {"%41", "A"},                   // an escape that ends the text
        {"%4", "%4"},                   // cut short
        {"%zz%", "%zz%"},
        {"%%41", "%A"},                 // a "%" that starts none, then one that does
        {"%00", std::string_view("\0", 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(percent_decode_lenient(c.text), c.decoded);
    }
    // The index must point at the percent sign itself: position 1 yields 0x41, while position 0
    // holds "x" and yields no value.
    EXPECT_EQ(percent_escape_at("x%41", 1), 'A');
    EXPECT_EQ(percent_escape_at("x%41", 0), std::nullopt);
    EXPECT_EQ(hex_digit_value('f'), 15);
    // A non-digit gives -1, which cannot be confused with a digit value from 0 to 15.
    EXPECT_EQ(hex_digit_value('G'), -1);
}

TEST(Text, OsErrorText)
{
    // A plain errno value and a std::error_code lead to the same form: the system's message, then
    // the number in parentheses.
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(std::error_code(EACCES, std::generic_category())), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace mirava
