#include "outbound_proxy/playlist_check.h"

#include <gtest/gtest.h>

#include <string>

namespace mirava::outbound_proxy {
namespace {

TEST(PlaylistCheck, UrisOfOtherSchemesRefuseThePlaylist)
{
    const std::string head = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nhttp://cdn.example/a.ts\n";
    struct Case {
        std::string line;
        bool passes;
    };
    const Case cases[] = {
        {"b.ts", true},
        {"/live/b.ts?x=a:b", true},
        {"//cdn.example/b.ts", true},
        {"HTTPS://cdn.example/b.ts", true},
        {"#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\"", true},
        {"#EXT-X-KEY:METHOD=AES-128,URI=\"data:text/plain;base64,AAAA\"", false},
        {"#EXT-X-MAP:URI=\"init.mp4\"", true},
        {"#EXT-X-STREAM-INF:BANDWIDTH=1", true},
        {"httpproxy://127.0.0.1:7777/x.ts", false},
        {"tcp://127.0.0.1:7777", false},
        {"tcp:127.0.0.1:7777", false},
        {"tls://127.0.0.1:7777/x.ts", false},
        {"crypto+httpproxy://127.0.0.1:7777/x.ts", false},
        {"crypto:http://cdn.example/x.ts", false},
        {"udp://127.0.0.1:7777", false},
        {"rtp://127.0.0.1:7777", false},
        {"unix:///run/user/0/bus", false},
        {"file:///etc/passwd", false},
        {"  tcp://127.0.0.1:7777", false},
        {"#EXT-X-KEY:METHOD=AES-128,URI=\"httpproxy://127.0.0.1:7777/k\"", false},
        {"#EXT-X-MAP:uri=tcp://127.0.0.1:7777", false},
        {"#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"x\",URI=\"http://ok/a.m3u8\",X=\"1\",URI=\"tcp://h:1\"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(is_fetchable_playlist(head + c.line + "\n#EXTINF:2,\nc.ts\n"), c.passes);
        EXPECT_EQ(is_fetchable_playlist(head + c.line), c.passes);  // a last line without its end
    }
    // A carriage return or a NUL ends a line for ffmpeg: the URI after one
    // is a line of its own.
    EXPECT_FALSE(is_fetchable_playlist("#EXTM3U\nok.ts\rtcp://h:1\n"));
    EXPECT_FALSE(is_fetchable_playlist(std::string("#EXTM3U\nok.ts\0httpproxy://h:1\n", 30)));
}

TEST(PlaylistCheck, BodiesFfmpegReadsAsPlaylists)
{
    // ffmpeg skips ID3v2 tags (a footer too) before it looks.
    std::string id3("ID3\x04\x00\x10\x00\x00\x00\x03", 10);
    id3.append("abc").append(10, 'f');
    std::string id3_twice("ID3\x03\x00\x00\x00\x00\x00\x01", 10);
    id3_twice.append("z").append(id3);
    for (const std::string& start : {std::string(), std::string("\xEF\xBB\xBF"), std::string(" \r\n"), id3, id3_twice}) {
        SCOPED_TRACE(::testing::PrintToString(start));
        const std::string body = start + "#EXTM3U\nseg.ts\n";
        EXPECT_EQ(body_start(body, false), BodyStart::playlist);
        // Piece by piece, it stays open until the tag is complete.
        for (std::size_t n = 0; n < start.size() + 7; ++n)
            EXPECT_EQ(body_start(body.substr(0, n), false), BodyStart::incomplete) << n;
    }
    // Media and other bodies are told at once, whatever they hold.
    for (const std::string& body : {std::string("\x47\x40\x00\x10tcp://h:1\n", 14), std::string("FLV\x01"),
                                    std::string("ID3\x04\x00\x00\x00\x00\x00\x02xy\x47tcp:h:1", 19),
                                    std::string("#EXTINF:1,\ntcp://h:1\n")}) {
        SCOPED_TRACE(::testing::PrintToString(body));
        EXPECT_EQ(body_start(body, false), BodyStart::other);
    }
    // A body that ends before it could tell is no playlist.
    EXPECT_EQ(body_start("#EXTM", true), BodyStart::other);
    EXPECT_EQ(body_start(std::string("ID3\x04\x00\x00\x00\x00\x01\x00", 10), true), BodyStart::other);
}

}  // namespace
}  // namespace mirava::outbound_proxy
