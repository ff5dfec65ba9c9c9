/*
 * Checks the shortening of text for the log: truncation by character count, and URLs whose query
 * is replaced before the cut.
 */
#include "ffmpeg_args/log_text.h"

#include <gtest/gtest.h>

namespace mirava {
namespace {

TEST(LogText, TruncatesByCharacters)
{
    EXPECT_EQ(truncate_with_ellipsis("abc", 3), "abc");
    EXPECT_EQ(truncate_with_ellipsis("abcd", 3), "abc...");
    // Characters of two, three and four UTF-8 bytes count as one each, so these nine bytes fit a
    // limit of 3.
    EXPECT_EQ(truncate_with_ellipsis("\xC3\xA9\xE7\x9B\xB4\xF0\x9F\x98\x80", 3), "\xC3\xA9\xE7\x9B\xB4\xF0\x9F\x98\x80");
    EXPECT_EQ(truncate_with_ellipsis("\xC3\xA9\xE7\x9B\xB4\xF0\x9F\x98\x80x", 2), "\xC3\xA9\xE7\x9B\xB4...");
    EXPECT_EQ(truncate_with_ellipsis("", 0), "");
}

TEST(LogText, UrlForLogHidesTheQueryAndCuts)
{
    EXPECT_EQ(url_for_log("http://h/a.flv?token=secret&b=1?c"), "http://h/a.flv?...");
    EXPECT_EQ(url_for_log("http://h/a.flv"), "http://h/a.flv");
    const std::string long_path = "http://h/" + std::string(291, 'p');  // 300 characters
    EXPECT_EQ(url_for_log(long_path), long_path.substr(0, 240) + "...");
    // The cut applies after "?..." was added: it may cut into it.
    const std::string near = "http://h/" + std::string(229, 'p');  // 238 characters before '?'
    // 238 characters plus "?..." make 242; the cut at 240 keeps "?." and adds its own dots.
    EXPECT_EQ(url_for_log(near + "?q=1"), near + "?." + "...");
}

}  // namespace
}  // namespace mirava
