#include "models/url_rules.h"

#include "base/text.h"

#include <gtest/gtest.h>

namespace mirava {
namespace {

TEST(UrlRules, StreamKindFromText)
{
    using K = StreamKind;
    struct Case {
        std::string_view url;
        K kind;
    };
    const Case cases[] = {
        {"RTMP://box/app/x", K::live},
        {"rtsp://cam/1", K::live},
        {"http://box/A.M3U8", K::live},                   // a playlist without other signs
        {"https://cdn/vod/a.m3u8", K::vod},
        {"https://cdn/a.m3u8?vid=3", K::vod},
        {"https://cdn/live/a.mp4", K::live},              // live markers come before the veto
        {"https://cdn/hls/a.mp4", K::live},
        {"https://cdn/REALTIME/a.mp4", K::live},
        {"https://cdn/delivery/a.mp4", K::vod},           // the extension vetoes the weak "live"
        {"https://cdn/delivery/a", K::live},              // ... and without it "live" counts
        {"https://box/a.mp4?live=1", K::vod},
        {"https://cdn/x/a-stream.flv", K::vod},
        {"https://cdn/x/a-stream.m3u8", K::live},
        {"http://box/a.FLV", K::vod},
        {"http://box/a?FORMAT=FLV", K::vod},
        {"http://cdn.example/XiaoHongShu/x_live.flv", K::live},  // the service test beats ".flv"
        {"http://cdn.example/x/x_live.flv", K::vod},
        {"http://cdn.example/xiaohongshu/x.flv", K::vod},
        {"http://sns-live.xhscdn.com/stream/a.flv", K::live},   // the service's CDN host counts too
        {"https://www.twitch.tv/channel", K::live},            // named live sites
        {"https://www.youtube.com/live/abc", K::live},
        {"https://www.youtube.com/watch?v=abc", K::vod},       // named video sites
        {"https://youtu.be/abc", K::vod},
        {"https://v.qq.com/x/cover/a.html", K::vod},
        {"http://box/\xE7\x9B\xB4\xE6\x92\xAD/x.mp4", K::live},
        {"file:///home/u/a.txt", K::vod},
        {"FILE:///home/u/a.txt", K::vod},
        {"file:///home/live/a.txt", K::live},
        {"ftp://box/a", K::unknown},
        {"ftp://box/a.mkv", K::vod},
        {"clip", K::unknown},
        {"clip.mp4", K::vod},
        {"", K::unknown},
        {"http://box/list.m3u?x=1", K::vod},              // not HLS: any web URL is on demand
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(classify_stream_kind(c.url), c.kind);
    }
}

TEST(UrlRules, FormatTests)
{
    EXPECT_TRUE(is_flv_url("http://box/a.FLV?x=1"));
    EXPECT_TRUE(is_flv_url("http://box/a?Type=FLV"));
    EXPECT_FALSE(is_flv_url("http://box/flv"));
    EXPECT_TRUE(is_m3u8_url("http://box/index.M3U8?t=1"));
    EXPECT_TRUE(is_m3u8_url("http://box/a?src=m3u8"));
    EXPECT_TRUE(is_m3u8_url("http://box/list.M3U"));
    EXPECT_FALSE(is_m3u8_url("http://box/list.m3u?x=1"));
    EXPECT_FALSE(is_live_url("https://box/a.mp4"));
    EXPECT_TRUE(is_live_url("https://cdn/stream/x?file=a.mp4"));  // an MP4 name in the query is no veto
}

TEST(UrlRules, VodHintLooksAtPathEndings)
{
    struct Case {
        std::string_view lowered;
        bool hint;
    };
    const Case cases[] = {
        {".mp4", true},
        {".mp", false},
        {".webm", true},
        {"webm", false},
        {"a.webm", true},
        {"http://box/a.m4v", true},
        {"http://box/a.mp4#t=5", true},
        {"http://box/x?file=a.mp4", false},
        {"http://box/x?file=a.vod", true},  // markers see the query
        {"http://box/x#download", true},
        {"http://box/show-s01e02", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lowered);
        EXPECT_EQ(has_vod_hint(c.lowered), c.hint);
    }
}

TEST(UrlRules, AsciiLowerLeavesOtherBytes)
{
    EXPECT_EQ(ascii_lower("HTTP://\xC3\x84Z-\xE7\x9B\xB4"), "http://\xC3\x84z-\xE7\x9B\xB4");
}

}  // namespace
}  // namespace mirava
