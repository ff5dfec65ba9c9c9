#include "outbound_proxy/playlist_check.h"

#include <gtest/gtest.h>

#include <vector>

namespace mirava::outbound_proxy {
namespace {

// What a client gets of a body sent in the given pieces: the bytes passed
// on, and whether they are the whole body.
struct Passed {
    std::string bytes;
    bool complete = true;
};

Passed filter(const std::vector<std::string>& pieces)
{
    PlaylistFilter f;
    Passed out;
    for (const auto& piece : pieces) {
        auto passed = f.pass(piece);
        out.bytes += passed.bytes;
        if (passed.ends)
            return {out.bytes, false};
    }
    auto rest = f.finish();
    EXPECT_TRUE(rest.ends);
    out.bytes += rest.bytes;
    out.complete = out.bytes == [&] {
        std::string all;
        for (const auto& piece : pieces)
            all += piece;
        return all;
    }();
    return out;
}

std::vector<std::string> one_byte_pieces(const std::string& text)
{
    std::vector<std::string> pieces;
    for (char c : text)
        pieces.emplace_back(1, c);
    return pieces;
}

TEST(PlaylistCheck, UrisOfOtherSchemesEndThePlaylistBeforeTheirLine)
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
        {"#EXT-X-KEY:METHOD=AES-128,URI=\"data:text/plain;base64,AAAA\"", true},
        {"#EXT-X-MAP:URI=\"init.mp4\"", true},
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
        {"#EXT-X-STREAM-INF:BANDWIDTH=1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string body = head + c.line + "\n#EXTINF:2,\nc.ts\n";
        for (const auto& pieces : {std::vector<std::string>{body}, one_byte_pieces(body)}) {
            const Passed got = filter(pieces);
            if (c.passes) {
                EXPECT_TRUE(got.complete);
                EXPECT_EQ(got.bytes, body);
            } else {
                EXPECT_FALSE(got.complete);
                EXPECT_EQ(got.bytes, head);
            }
        }
    }
}

TEST(PlaylistCheck, LinesEndAsFfmpegEndsThem)
{
    // A carriage return or a NUL ends a line for ffmpeg; the URI after one
    // is checked as a line of its own, as is a last line without an end.
    for (const std::string& body :
         {std::string("#EXTM3U\nok.ts\rtcp://h:1\n"), std::string("#EXTM3U\nok.ts\0httpproxy://h:1\n", 30),
          std::string("#EXTM3U\nok.ts\ntcp://h:1")}) {
        SCOPED_TRACE(::testing::PrintToString(body));
        const Passed got = filter({body});
        EXPECT_FALSE(got.complete);
        EXPECT_EQ(got.bytes.find("h:1"), std::string::npos);
    }
    // A line longer than the bound ends the playlist.
    EXPECT_FALSE(filter({"#EXTM3U\n" + std::string(MAX_PLAYLIST_LINE_BYTES + 1, 'a')}).complete);
}

TEST(PlaylistCheck, WhatFfmpegReadsAsAPlaylistIsChecked)
{
    const std::string bad = "#EXTM3U\ntcp://127.0.0.1:7777\n";
    // ffmpeg skips ID3v2 tags (a footer too) before it looks; the tags pass.
    std::string id3("ID3\x04\x00\x10\x00\x00\x00\x03", 10);
    id3.append("abc").append(10, 'f');
    std::string id3_twice("ID3\x03\x00\x00\x00\x00\x00\x01", 10);
    id3_twice.append("z").append(id3);
    for (const std::string& start : {std::string(), std::string("\xEF\xBB\xBF"), std::string(" \r\n"), id3, id3_twice}) {
        SCOPED_TRACE(::testing::PrintToString(start));
        for (const auto& pieces : {std::vector<std::string>{start + bad}, one_byte_pieces(start + bad)}) {
            const Passed got = filter(pieces);
            EXPECT_FALSE(got.complete);
            EXPECT_EQ(got.bytes, start + "#EXTM3U\n");
        }
    }
    // Media and other bodies pass unread, whatever bytes they hold.
    for (const std::string& body :
         {std::string("\x47\x40\x00\x10tcp://h:1\n", 14), std::string("ID3\x04\x00\x00\x00\x00\x00\x02xy\x47tcp:h:1", 19),
          std::string("#EXTM"), std::string()}) {
        SCOPED_TRACE(::testing::PrintToString(body));
        for (const auto& pieces : {std::vector<std::string>{body}, one_byte_pieces(body)}) {
            const Passed got = filter(pieces);
            EXPECT_TRUE(got.complete);
            EXPECT_EQ(got.bytes, body);
        }
    }
}

}  // namespace
}  // namespace mirava::outbound_proxy
