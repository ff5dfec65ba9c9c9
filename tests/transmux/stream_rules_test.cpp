/*
 * Checks the pure rules that turn a stream URL and kind into a playback mode, an ffmpeg input
 * location and an ffmpeg argument list, and the test that tells when a written playlist can be
 * served. Most cases sit in tables whose name column goes into the failure trace, and nothing here
 * starts ffmpeg. Only the last test touches the disk, where a playlist goes from absent to
 * unreadable to ready in one temporary folder, so its steps depend on their order.
 */
#include "transmux/stream_rules.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_home.h"
#include "urls/file_url.h"

namespace mirava::transmux {
namespace {

TEST(StreamRules, PlaybackModeFromKindThenUrl)
{
    struct Case {
        const char* name;
        std::string url;
        models::StreamKind kind;
        PlaybackMode want;
    };
    // The first two rows pair a kind with a URL that points the other way, so they fail if the URL
    // is looked at before the kind. The rest use an unknown kind, which leaves the choice to the
    // URL, with vod as the answer when the URL settles nothing.
    const Case cases[] = {
        {"kind live wins over a vod url", "http://h/a.mp4.m3u8", models::StreamKind::live, PlaybackMode::live},
        {"kind vod wins over a live url", "http://h/live.flv?x", models::StreamKind::vod, PlaybackMode::vod},
        {"unknown, m3u8 url is live", "http://h/a.m3u8", models::StreamKind::unknown, PlaybackMode::live},
        {"unknown, flv url is vod", "http://h/a.flv", models::StreamKind::unknown, PlaybackMode::vod},
        {"url the rules cannot tell plays vod", "ftp://h/a", models::StreamKind::unknown, PlaybackMode::vod},
        {"file m3u8 is vod by the rules", "file:///v/a.m3u8", models::StreamKind::unknown, PlaybackMode::vod},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(playback_mode_for(c.url, c.kind), c.want);
    }
    EXPECT_EQ(playback_mode_text(PlaybackMode::live), "Live");
    EXPECT_EQ(playback_mode_text(PlaybackMode::vod), "Vod");
}

TEST(StreamRules, MediaInputLocation)
{
    // An http URL passes through untouched, query included, while a file URL becomes a plain path
    // with its escapes decoded: %20 turns into a space.
    EXPECT_EQ(*media_input_location("http://h/a.flv?x=1"), "http://h/a.flv?x=1");
    EXPECT_EQ(*media_input_location("file:///v/a%20b.m3u8"), "/v/a b.m3u8");
    EXPECT_EQ(*media_input_location("FILE:///v/a.flv"), "FILE:///v/a.flv");  // the scheme test is exact
    // %FF decodes to the single byte 0xFF, which cannot occur in UTF-8, so the call gives an error
    // and no path.
    EXPECT_EQ(media_input_location("file:///v/%FF.flv").error().message, urls::FILE_URL_NOT_UTF8);
}

TEST(StreamRules, FfmpegArgumentLists)
{
    const std::vector<std::string> head = {"-hide_banner", "-loglevel", "warning", "-nostdin", "-y"};
    const std::vector<std::string> tail_vod = {"-f", "hls", "-hls_time", "2", "-hls_list_size", "0",
                                               "-hls_segment_filename", "segment_%05d.ts", "stream.m3u8"};
    // Live keeps six entries of about two seconds, roughly twelve seconds of stream, and deletes
    // older segments. omit_endlist matters because a player takes an end tag to mean that the
    // stream is over.
    const std::vector<std::string> tail_live = {"-f", "hls", "-hls_time", "2", "-hls_list_size", "6", "-hls_flags",
                                                "delete_segments+append_list+omit_endlist", "-hls_segment_filename",
                                                "segment_%05d.ts", "stream.m3u8"};
    auto join = [](std::vector<std::vector<std::string>> parts) {
        std::vector<std::string> all;
        for (auto& p : parts)
            all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    struct Case {
        const char* name;
        ffmpeg_args::FfmpegInput input;
        bool is_flv;
        PlaybackMode mode;
        std::vector<std::string> want;
    };
    // ffmpeg applies options to the next file named, so the input's own options must stand before
    // -i and the codec options after it. The lists are compared element by element, so a path with
    // a space stays one argument without quoting.
    const Case cases[] = {
        {"hls vod without options", {"/v/a b.m3u8", {}}, false, PlaybackMode::vod,
         join({head, {"-i", "/v/a b.m3u8", "-c", "copy"}, tail_vod})},
        {"hls live with options", {"http://h/a.m3u8", {"-rw_timeout", "1"}}, false, PlaybackMode::live,
         join({head, {"-rw_timeout", "1", "-i", "http://h/a.m3u8", "-c", "copy"}, tail_live})},
        {"flv gets the bitstream filter", {"http://h/a.flv", {}}, true, PlaybackMode::live,
         join({head, {"-i", "http://h/a.flv", "-c", "copy", "-bsf:v", "h264_mp4toannexb,dump_extra"}, tail_live})},
        {"direct source reads its pipe as flv", {"pipe:0", {"-f", "flv"}}, true, PlaybackMode::vod,
         join({head, {"-f", "flv", "-i", "pipe:0", "-c", "copy", "-bsf:v", "h264_mp4toannexb,dump_extra"}, tail_vod})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(transmux_ffmpeg_args(c.input, c.is_flv, c.mode), c.want);
    }
}

TEST(StreamRules, PlaylistReadiness)
{
    struct Case {
        const char* name;
        std::string text;
        bool ready;
    };
    // Readiness needs #EXTM3U, #EXTINF and .ts all present in the text, in exact case but in any
    // order. Each failing row with text lacks at least one of them.
    const Case cases[] = {
        {"first segment listed", "#EXTM3U\n#EXT-X-VERSION:3\n#EXTINF:2.0,\nsegment_00000.ts\n", true},
        {"tags in any order", "segment_00000.ts\n#EXTINF:2.0,\n#EXTM3U\n", true},
        {"header only", "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n", false},
        {"segment being written, not listed", "#EXTM3U\n#EXTINF:2.0,\n", false},
        {"no .ts anywhere", "#EXTM3U\n#EXTINF:2.0,\nsegment_00000.mp4\n", false},
        {"case matters", "#extm3u\n#EXTINF:2.0,\nsegment_00000.ts\n", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(playlist_text_ready(c.text), c.ready);
    }
    testing::TempHome home;
    const auto playlist = home.path() / "stream.m3u8";
    EXPECT_FALSE(playlist_ready(playlist));  // not there yet
    // This text has all three marks, so only the stray byte can make it fail. The temporary stream
    // closes at the end of the statement, which puts the text on disk before the next check.
    std::ofstream(playlist) << "#EXTM3U\n#EXTINF:2.0,\nsegment_\xff.ts\n";
    EXPECT_FALSE(playlist_ready(playlist));  // not UTF-8
    std::ofstream(playlist) << cases[0].text;
    EXPECT_TRUE(playlist_ready(playlist));
    EXPECT_FALSE(playlist_ready(home.path()));  // a folder is not readable as a playlist
}

}  // namespace
}  // namespace mirava::transmux
