/*
 * Checks the trimming of Unicode white space at both ends of a text and the replacement of bytes
 * that are not valid UTF-8.
 */
#include "models/text.h"

#include <gtest/gtest.h>

using namespace mirava;

TEST(Text, TrimsUnicodeWhiteSpace)
{
    struct Case {
        std::string_view in, out;
    };
    const Case cases[] = {
        {" Box ", "Box"},
        {"\t\r\n Box\n", "Box"},
        {"\u3000Box\u3000", "Box"},
        {"\u00a0\u2028A B\u205f", "A B"},
        {"  ", ""},
        {"", ""},
        {"\xE3\x80", "\xE3\x80"},  // a cut sequence is not white space
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(trim_unicode_whitespace(c.in), c.out);
    }
}

TEST(Text, LossyUtf8ReplacesOnlyBadBytes)
{
    EXPECT_EQ(lossy_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
    // The literals are split because a hex escape takes each hex digit that follows it, so "\xFFb"
    // would be read as one escape.
    EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogates are not UTF-8
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));  // overlong
    EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));
}
