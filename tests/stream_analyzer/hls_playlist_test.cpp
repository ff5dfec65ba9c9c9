/*
 * Pins down how HLS playlist text is read, with no network involved. One group of tests covers
 * master playlists: recognizing them, splitting attributes, resolving variant addresses against a
 * base, labelling variants and dropping repeats. The other covers media playlists, which are
 * sorted into on demand, live or unknown by their tags and segment names. Expected values are
 * written out in full, so a change in escaping, rounding or order shows up as a failure.
 */
#include "stream_analyzer/hls_playlist.h"

#include <gtest/gtest.h>

namespace mirava::stream_analyzer {
namespace {

// Relative variants resolve against the directory /a/b/, so neither master.m3u8 nor its token
// query may appear in a resolved address.
constexpr std::string_view BASE = "http://cdn.example/a/b/master.m3u8?token=1";

TEST(HlsPlaylist, NoVariantIsLostToItsSpelling)
{
    const std::string master = "#EXTM3U\n"
                               "#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360\nseg%2Fpart/v.m3u8\n"
                               "#EXT-X-STREAM-INF:BANDWIDTH=1400000,RESOLUTION=1280x720\nvideo[720].m3u8\n"
                               "#EXT-X-STREAM-INF:BANDWIDTH=2800000\nhd.m3u8#x#y\n"
                               "#EXT-X-STREAM-INF:BANDWIDTH=2900000\nseg/part/v.m3u8\n";
    const auto variants = parse_master_playlist(master, BASE);
    std::vector<std::string> urls;
    for (const auto& v : variants)
        urls.push_back(v.url);
    // Escapes already present stay as written, so %2F is not turned into a slash. Brackets are
    // escaped to %5B and %5D, and after the first # opens the fragment, the second becomes %23.
    EXPECT_EQ(urls, (std::vector<std::string>{
                        "http://cdn.example/a/b/seg%2Fpart/v.m3u8",
                        "http://cdn.example/a/b/video%5B720%5D.m3u8",
                        "http://cdn.example/a/b/hd.m3u8#x%23y",
                        "http://cdn.example/a/b/seg/part/v.m3u8",  // another resource, not a duplicate
                    }));
    // The shortcut for the first variant has to spell addresses exactly as the full parse does.
    EXPECT_EQ(first_variant_url("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nvideo[720].m3u8\n", BASE),
              "http://cdn.example/a/b/video%5B720%5D.m3u8");
    EXPECT_EQ(first_variant_url("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nseg%2Fpart/v.m3u8\n", BASE),
              "http://cdn.example/a/b/seg%2Fpart/v.m3u8");
}

TEST(HlsPlaylist, TellsMasterFromMedia)
{
    // The tag is matched without regard to case, and the next check shows that leading blanks, a
    // carriage return and a missing #EXTM3U header do not matter either.
    EXPECT_TRUE(is_master_playlist("#EXTM3U\n#ext-x-stream-inf:BANDWIDTH=1\nlow.m3u8\n"));
    EXPECT_TRUE(is_master_playlist("  #EXT-X-STREAM-INF\r\nlow.m3u8"));
    // The I-frame tag ends in the same words but is a different tag, so searching for STREAM-INF
    // alone would wrongly match here.
    EXPECT_FALSE(is_master_playlist("#EXTM3U\n#EXT-X-I-FRAME-STREAM-INF:URI=\"i.m3u8\"\n"));
    EXPECT_FALSE(is_master_playlist("#EXTM3U\n#EXTINF:2,\nseg0.ts\n"));
}

TEST(HlsPlaylist, FirstVariantIsTheFirstUriAfterTheFirstTag)
{
    // The URI before the tag is passed over, then the blank line and the comment after it, which
    // leaves hi.m3u8. The later lo.m3u8 is not reached.
    EXPECT_EQ(first_variant_url("#EXTM3U\nignored.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=1\n\n# c\nhi.m3u8\nlo.m3u8", BASE),
              "http://cdn.example/a/b/hi.m3u8");
    // There is no result when the tag has no URI after it, nor when a URI has no tag before it.
    EXPECT_FALSE(first_variant_url("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n", BASE));
    EXPECT_FALSE(first_variant_url("#EXTM3U\nx.m3u8\n", BASE));
}

TEST(HlsPlaylist, AttributeListRules)
{
    // Keys are trimmed and raised to upper case, which is why "A=1" and "a=2" collide. Doubled
    // quotes are stripped entirely, an empty value is kept, and an item without an equals sign is
    // dropped.
    auto map = parse_attribute_list({" bandwidth = 5 ", "NAME=\"\"quoted\"\"", "flag", "A=1", "a=2", "EMPTY="});
    EXPECT_EQ(map.at("BANDWIDTH"), "5");
    EXPECT_EQ(map.at("NAME"), "quoted");
    EXPECT_EQ(map.at("A"), "2");  // the later one wins
    EXPECT_EQ(map.at("EMPTY"), "");
    EXPECT_EQ(map.count("FLAG"), 0u);
}

TEST(HlsPlaylist, VariantLabels)
{
    struct Case {
        std::optional<std::uint64_t> bandwidth;
        std::optional<std::uint32_t> height;
        std::string want;
    };
    // A nonzero height wins over the bandwidth, and a zero or absent bandwidth falls back to the
    // given number. The unit is chosen before rounding, so 999999 reads "1000 kbps". One decimal
    // is kept unless it is zero: 12.96 gives "13". The exact tie 2.25 goes to the even 2.2, while
    // 2.35, stored slightly above its decimal value, gives 2.4.
    const Case cases[] = {
        {800000, 720, "720p"},     {1, std::nullopt, "1 kbps"},  {800000, 0, "800 kbps"},
        {999999, {}, "1000 kbps"}, {1000000, {}, "1 Mbps"},      {2500000, {}, "2.5 Mbps"},
        {2250000, {}, "2.2 Mbps"}, {2350000, {}, "2.4 Mbps"},    {12960000, {}, "13 Mbps"},
        {0, {}, "Quality 3"},      {std::nullopt, {}, "Quality 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(variant_label(c.bandwidth, c.height, 3), c.want);
    }
}

TEST(HlsPlaylist, ParsesVariantsInPlaylistOrder)
{
    // One text mixes line endings, tag case, relative and absolute addresses, bad numbers and
    // repeats, because a mistake on one tag could shift the variants after it.
    const std::string text =
        "#EXTM3U\r\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=2500000,RESOLUTION=1280x720,CODECS=\"avc1.4d401f,mp4a.40.2\"\r\n"
        "hd/index.m3u8\r\n"
        "#ext-x-stream-inf:BANDWIDTH=800000,RESOLUTION=640X360\n"
        "http://OTHER.example/sd.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=abc,AVERAGE-BANDWIDTH=500000\n"
        "nan.m3u8\n"
        "#EXT-X-STREAM-INF:AVERAGE-BANDWIDTH=500000,RESOLUTION=1280x0\n"
        "avg.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=+300000,RESOLUTION=wide\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=400000\n"
        "shared.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=9000000\n"
        "hd/index.m3u8\n"
        "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=1,URI=\"iframe.m3u8\"\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=18446744073709551616\n";
    auto v = parse_master_playlist(text, BASE);
    // The size is asserted first because the checks below index up to v[4].
    ASSERT_EQ(v.size(), 5u);
    EXPECT_EQ(v[0], (models::MediaVariant{"720p", "http://cdn.example/a/b/hd/index.m3u8", 2500000, 1280, 720}));
    // The host is lowered to other.example, and the capital X in 640X360 still separates width
    // from height.
    EXPECT_EQ(v[1], (models::MediaVariant{"360p", "http://other.example/sd.m3u8", 800000, 640, 360}));
    // BANDWIDTH that does not parse does not fall back to AVERAGE-BANDWIDTH.
    EXPECT_EQ(v[2], (models::MediaVariant{"Quality 3", "http://cdn.example/a/b/nan.m3u8", std::nullopt, std::nullopt,
                                          std::nullopt}));
    // With BANDWIDTH absent, the average is used. The zero height is stored as parsed, but the
    // label ignores it and shows the bandwidth.
    EXPECT_EQ(v[3], (models::MediaVariant{"500 kbps", "http://cdn.example/a/b/avg.m3u8", 500000, 1280, 0}));
    // A tag without its own URI line takes the next one; the next tag is
    // then a duplicate and gives nothing, as does the repeated hd URL and
    // the trailing tag without any URI line.
    EXPECT_EQ(v[4], (models::MediaVariant{"300 kbps", "http://cdn.example/a/b/shared.m3u8", 300000, std::nullopt,
                                          std::nullopt}));
}

TEST(HlsPlaylist, ReplacementCharactersDoNotStopParsing)
{
    // These three bytes are U+FFFD in UTF-8, the character that replaces undecodable input when a
    // playlist is fetched. It must not cost the variant.
    auto v = parse_master_playlist("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1000,NAME=\"\xEF\xBF\xBD\"\nx.m3u8\n", BASE);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].label, "1 kbps");
}

TEST(HlsPlaylist, ClassifiesMediaPlaylists)
{
    struct Case {
        std::string_view name;
        std::string text;
        models::StreamKind want;
    };
    // An end tag or the VOD type makes a playlist on demand. Otherwise the EVENT type, a target
    // duration or a segment line makes it live. Segment names are matched after trimming and
    // regardless of case or query, but not inside comments. With none of these signs the kind
    // stays unknown.
    const Case cases[] = {
        {"ended", "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:4\n#EXTINF:2,\na.ts\n#EXT-X-ENDLIST\n", models::StreamKind::vod},
        {"vod type", "#EXTM3U\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:2,\na.ts\n", models::StreamKind::vod},
        {"event", "#EXTM3U\n#EXT-X-PLAYLIST-TYPE:EVENT\n", models::StreamKind::live},
        {"sliding", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\na.ts\n", models::StreamKind::live},
        {"header only", "#EXTM3U\n", models::StreamKind::unknown},
        {"segment in capitals", "#EXTM3U\nSEG1.TS?token=9\n", models::StreamKind::live},
        {"fmp4 segment", "#EXTM3U\n  part.m4s  \n", models::StreamKind::live},
        {"comment with .ts", "#EXTM3U\n# not a segment.ts\n", models::StreamKind::unknown},
        {"other lines", "#EXTM3U\nindex.html\n", models::StreamKind::unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(classify_media_playlist(c.text), c.want);
    }
}

}  // namespace
}  // namespace mirava::stream_analyzer
