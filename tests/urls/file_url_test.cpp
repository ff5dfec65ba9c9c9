#include "urls/file_url.h"

#include <gtest/gtest.h>

namespace mirava::urls {
namespace {

TEST(FileUrl, PathOfAFileUrl)
{
    struct Case {
        std::string url;
        std::string want;  // the path, or the error text
        bool ok;
    };
    const Case cases[] = {
        {"file:///C:/Videos/My%20Clip.mp4", "C:/Videos/My Clip.mp4", true},
        {"file:///home/u/a+b.mp4", "/home/u/a+b.mp4", true},
        {"file:///C:/movies/clip.mp4?t=5#x", "C:/movies/clip.mp4", true},
        {"file:///d:x", "d:x", true},
        {"file:///C:", "/C:", true},
        {"file:///", "/", true},
        {"file://C:/x", "C:/x", true},
        {"file://c:", "c:", true},
        {"file://server/share/v.mkv", "//server/share/v.mkv", true},
        {"file://localhost/C:/x", "//localhost/C:/x", true},
        {"file://", "//", true},
        {"file:///a%2fb%C3%A9", "/a/bé", true},
        {"FILE:///C:/a.mp4", std::string(ONLY_FILE_URLS), false},
        {"http://h/a.mp4", std::string(ONLY_FILE_URLS), false},
        {"file:///C:/a%2.mp4", std::string(BAD_PERCENT_ENCODING), false},
        {"file:///C:/a%zz.mp4", std::string(BAD_PERCENT_ENCODING), false},
        {"file:///a%2", std::string(BAD_PERCENT_ENCODING), false},
        {"file:///a%2?x=%41", std::string(BAD_PERCENT_ENCODING), false},
        {"file:///C:/a%FF.mp4", std::string(FILE_URL_NOT_UTF8), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto got = file_url_to_path(c.url);
        ASSERT_EQ(got.has_value(), c.ok);
        EXPECT_EQ(got ? *got : got.error().message, c.want);
    }
}

}  // namespace
}  // namespace mirava::urls
