/*
 * Tables of inputs and expected results pin how a URL yields a display name, how a URL or a file
 * path yields a MIME type, and how text is percent-encoded. Each test walks its own table and
 * shares no state with the others.
 */
#include "local_media/media_names.h"

#include <gtest/gtest.h>

namespace mirava::local_media {
namespace {

TEST(MediaNames, DisplayNameOfAUrl)
{
    struct Case {
        std::string url;
        std::string want;
    };
    // The name is the last non-empty segment once query and fragment are cut, so "dir//" gives
    // "dir". Escapes stay undecoded: "%20" is a name, while a literal space counts as blank and
    // yields "media", not the "dir" before it.
    const Case cases[] = {
        {"https://host/path/Video.WEBM?x=1", "Video.WEBM"},
        {"https://host/", "host"},
        {"https://host/dir//", "dir"},
        {"https://host/a%20b.mp4#t=3", "a%20b.mp4"},
        {"https://host/dir/%20?x", "%20"},
        {"https://host/dir/ /", "media"},
        {"", "media"},
        {"plain", "plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(file_name_from_url(c.url), c.want);
    }
}

TEST(MediaNames, ContentTypes)
{
    struct Case {
        std::string text;
        std::string_view by_url;
        std::string_view by_path;
    };
    // Only the URL lookup cuts the query before it looks for an extension, hence two columns.
    // Letter case is ignored, and a dot in a directory, as in "a.b/watch", does not count.
    const Case cases[] = {
        {"https://host/v/clip.MP4?sig=1", "video/mp4", "application/octet-stream"},  // the path's extension is "MP4?sig=1"
        {"/v/clip.m4v", "video/mp4", "video/mp4"},
        {"/v/a.webm", "video/webm", "video/webm"},
        {"/v/a.MOV", "video/quicktime", "video/quicktime"},
        {"/v/a.mkv", "video/x-matroska", "video/x-matroska"},
        {"/v/a.flv", "video/x-flv", "video/x-flv"},
        {"/v/a.mp3", "audio/mpeg", "audio/mpeg"},
        {"/v/a.m4a", "audio/mp4", "audio/mp4"},
        {"/v/a.aac", "audio/mp4", "audio/mp4"},
        {"/v/a.m3u8", "application/octet-stream", "application/octet-stream"},
        {"/v/a.ts", "application/octet-stream", "application/octet-stream"},
        {"https://host/a.b/watch", "application/octet-stream", "application/octet-stream"},
        {"/v/.mp4", "video/mp4", "application/octet-stream"},  // a hidden file has no extension
        {"/v/mp4", "application/octet-stream", "application/octet-stream"},  // no ".": the whole text is no extension
        {"/v/..", "application/octet-stream", "application/octet-stream"},
        {"/v/x.tar.mkv", "video/x-matroska", "video/x-matroska"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(mime_type_for_url(c.text), c.by_url);
        EXPECT_EQ(mime_type_for_path(c.text), c.by_path);
    }
    EXPECT_EQ(mime_type_for_extension(""), "application/octet-stream");
}

TEST(MediaNames, PercentEncodeComponent)
{
    struct Case {
        std::string text;
        std::string want;
    };
    // Encoding works byte by byte, so one character of three UTF-8 bytes becomes three escapes. A
    // "%" is escaped too: encoding twice would turn "%20" into "%2520".
    const Case cases[] = {
        {"a b+c.mp4", "a%20b%2Bc.mp4"},
        {"My Clip.mp4", "My%20Clip.mp4"},
        {"a/b", "a%2Fb"},
        {"a%20b.mp4", "a%2520b.mp4"},
        {"\xE8\xA7\x86.mp4", "%E8%A7%86.mp4"},
        {"AZaz09-._~", "AZaz09-._~"},
        {"?#&=", "%3F%23%26%3D"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(percent_encode_component(c.text), c.want);
    }
}

}  // namespace
}  // namespace mirava::local_media
