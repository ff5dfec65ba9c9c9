#include "urls/schemes.h"

#include <gtest/gtest.h>

#include "support/url_cases.h"

namespace mirava::urls {
namespace {

// The cases the pages' isHttpUrl is tested with too.
TEST(Schemes, HttpUrlsInAnyCase)
{
    for (const auto& c : mirava::testing::url_cases("http")) {
        SCOPED_TRACE(c.input + " " + c.why);
        EXPECT_EQ(is_http_url(c.input), c.expected.as_bool());
    }
}

TEST(Schemes, TheCallersOptions)
{
    using S = HttpSchemes;
    using L = SchemeCase;
    struct Case {
        std::string_view url;
        S schemes;
        L letters;
        bool want;
    };
    const Case cases[] = {
        {"HTTP://h/", S::http_only, L::any, true},
        {"https://h/", S::http_only, L::any, false},   // a GENA callback, a proxy's plain request
        {"http://h/", S::http_and_https, L::lower, true},
        {"https://h/", S::http_and_https, L::lower, true},
        {"HTTP://h/", S::http_and_https, L::lower, false},  // what ffmpeg is given as written
        {"Https://h/", S::http_and_https, L::lower, false},
        {"http:", S::http_only, L::any, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(is_http_url(c.url, c.schemes, c.letters), c.want);
    }
}

TEST(Schemes, FileUrls)
{
    EXPECT_TRUE(is_file_url("file:///home/u/a.mp4"));
    EXPECT_TRUE(is_file_url("FILE:///home/u/a.mp4"));
    EXPECT_FALSE(is_file_url("FILE:///home/u/a.mp4", SchemeCase::lower));
    EXPECT_TRUE(is_file_url("file://", SchemeCase::lower));
    EXPECT_FALSE(is_file_url("file:/home/u/a.mp4"));
    EXPECT_FALSE(is_file_url(" file:///a"));
}

}  // namespace
}  // namespace mirava::urls
