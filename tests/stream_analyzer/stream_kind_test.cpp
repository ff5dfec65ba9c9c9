/*
 * Checks how a media address is judged live or on demand, first on bare header values and then end
 * to end against a loopback server. Detection goes from cheap evidence to costly: some addresses
 * are settled by their spelling, others by a HEAD request, then a one-byte GET, and HLS by its
 * playlists. The server and its runtime are shared by the whole suite, and its request log lets
 * tests prove which steps were taken or skipped. Playlist fetching and variant listing are
 * exercised through the same routes.
 */
#include "stream_analyzer/stream_kind.h"

#include <gtest/gtest.h>

#include "stream_analyzer/hls_variants.h"
#include "stream_analyzer/playlist_fetch.h"
#include "support/fixture_server.h"

namespace mirava::stream_analyzer {
namespace {

using mirava::testing::FixtureServer;
using mirava::testing::run_sync;
using json = boost::json::value;

TEST(StreamKind, ClassifiesProbeHeaders)
{
    using K = models::StreamKind;
    struct Case {
        std::string_view type, disposition, encoding;
        bool has_length;
        ProbeVerdict want;
    };
    // A verdict either names a playlist format or carries a kind. The empty one means the headers
    // decided nothing.
    const ProbeVerdict hls{.is_hls = true}, dash{.is_dash = true}, live{.kind = K::live}, vod{.kind = K::vod}, none{};
    // The order of the rules shows in near neighbours. Bare video/mp2t is live, but with a
    // parameter it counts as ordinary video, hence vod. A video type outweighs chunked encoding.
    // For octet-stream, a disposition gives vod, and chunked encoding suggests live only when no
    // length is given.
    const Case cases[] = {
        {"application/vnd.apple.mpegurl", "", "", true, hls},
        {"audio/x-mpegurl; charset=utf-8", "", "", true, hls},
        {"application/dash+xml", "", "", true, dash},
        {"video/x-flv", "", "", true, live},
        {"application/flv-video", "", "", true, live},
        {"video/mp2t", "", "", true, live},
        {"video/mp2t; x=1", "", "", true, vod},
        {"video/mp4", "", "chunked", false, vod},
        {"audio/mpeg", "", "", true, vod},
        {"application/octet-stream", "attachment", "", true, vod},
        {"application/octet-stream", "inline; filename=a.bin", "", true, vod},
        {"application/octet-stream", "", "chunked", true, none},
        {"application/octet-stream", "", "chunked", false, live},
        {"", "", "", false, none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + "|" + std::string(c.disposition) + "|" + std::string(c.encoding));
        EXPECT_EQ(classify_probe_headers(c.type, c.disposition, c.encoding, c.has_length), c.want);
    }
}

// Builds a route with the given headers and a small default body. Members of extra are assigned
// last, so they replace a default of the same name, as the body of /p/stream/hls-typed does.
json route(boost::json::object headers, boost::json::object extra = {})
{
    boost::json::object r = {{"headers", std::move(headers)}, {"body", "0123456789"}};
    for (const auto& member : extra)
        r[member.key()] = member.value();
    return r;
}

// Keeps one server for all tests of the suite, so requests from earlier tests may still be in its
// log. Tests therefore filter by path or compare the count before and after.
class LoopbackDetection : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        rt_ = new runtime::Runtime(3);
        const std::string live_media = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nseg0.ts\n";
        // The end tag is the only difference from the live text, so it alone turns the verdict
        // from live to vod.
        const std::string ended_media = live_media + "#EXT-X-ENDLIST\n";
        const std::string master = "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360\nlow/index.m3u8\n"
                                   "#EXT-X-STREAM-INF:BANDWIDTH=2000000\nhigh.m3u8\n";
        // The path is part of each case, because the URL rule reads it: the directory /stream/,
        // the .m3u8 ending or the letters "vod" set the answer that headers or playlists must
        // confirm or overrule.
        boost::json::object routes = {
            {"/p/ts", route({{"Content-Type", "video/MP2T"}})},
            {"/p/ts-param", route({{"Content-Type", "video/mp2t; codecs=x"}})},
            {"/p/stream/mp4", route({{"Content-Type", "video/mp4"}})},
            {"/p/stream/att", route({{"Content-Disposition", "attachment; name=x"}})},
            {"/p/stream/weird", route({{"Content-Type", "video/mp4\u00e9"}})},
            {"/p/dash", route({{"Content-Type", "application/dash+xml"}})},
            {"/p/flv", route({{"Content-Type", "video/x-flv"}})},
            {"/p/head405-chunked",
             {{"methods", {{"HEAD", {{"status", 405}}}}},
              {"headers", {{"Content-Type", "application/octet-stream"}}},
              {"body", "x"},
              {"chunked", true}}},
            {"/p/stream/octet-sized", route({{"Content-Type", "application/octet-stream"}})},
            {"/p/stream/hls-typed", route({{"Content-Type", "Application/X-MpegURL"}}, {{"body", ended_media}})},
            {"/h/master.m3u8", {{"body", master}}},
            {"/h/low/index.m3u8", {{"body", ended_media}}},
            {"/h/broken-master.m3u8", {{"body", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nmissing.m3u8\n"}}},
            {"/h/gone.m3u8", {{"status", 404}}},
            {"/h/vod-sliding.m3u8", {{"body", live_media}}},
            {"/h/redir.m3u8", {{"redirect", "/elsewhere/master.m3u8"}}},
            {"/elsewhere/master.m3u8", {{"body", master}}},
            {"/f/exact", {{"body_size", PLAYLIST_MAX_BYTES}}},
            {"/f/declared", {{"body", "#EXTM3U\n"}, {"content_length", PLAYLIST_MAX_BYTES + 1}}},
            {"/f/chunked", {{"body_size", PLAYLIST_MAX_BYTES + 1}, {"chunked", true}}},
            {"/f/latin1", {{"body_hex", "234558544d33550a8066ff0a"}}},
            {"/f/missing", {{"status", 404}, {"body", "no"}}},
            {"/f/huge-error", {{"status", 500}, {"body", "x"}, {"content_length", 10'000'000}}},
        };
        // Builds a chain from /r1 to /r6 that ends at a real playlist. Starting at /r2 follows
        // five redirects and starting at /r1 follows six, one on each side of the limit.
        for (int i = 1; i <= 6; ++i)
            routes["/r" + std::to_string(i)] = {{"redirect", i == 6 ? "/h/low/index.m3u8" : "/r" + std::to_string(i + 1)}};
        server_ = new FixtureServer(*rt_, {{"routes", routes}});
    }
    static void TearDownTestSuite()
    {
        // The server was built on the runtime, so it has to go first.
        delete server_;
        delete rt_;
    }
    static models::StreamKind detect(const std::string& path) { return run_sync(*rt_,
                                                                                detect_stream_kind(
                                                                                    server_->url(path))); }
    // Reduces the log to method and Range header for one path, in order of arrival. An exact
    // comparison holds only while no other test requests the same path.
    static std::vector<std::pair<std::string, std::string>> requests_for(const std::string& path)
    {
        std::vector<std::pair<std::string, std::string>> seen;
        for (auto& r : server_->requests())
            if (r.at("path").as_string() == path)
                seen.emplace_back(r.at("method").as_string(), FixtureServer::header(r, "Range"));
        return seen;
    }

    static runtime::Runtime* rt_;
    static FixtureServer* server_;
};
runtime::Runtime* LoopbackDetection::rt_ = nullptr;
FixtureServer* LoopbackDetection::server_ = nullptr;

TEST_F(LoopbackDetection, HeadProbeDecides)
{
    // Paths under /p/stream/ are live by the URL rule, the others vod: each
    // case below differs from the URL rule or from a neighbouring rule.
    struct Case {
        std::string path;
        models::StreamKind want;
    };
    const Case cases[] = {
        {"/p/ts", models::StreamKind::live},
        {"/p/ts-param", models::StreamKind::vod},
        {"/p/stream/mp4", models::StreamKind::vod},
        {"/p/stream/att", models::StreamKind::vod},
        {"/p/dash", models::StreamKind::live},
        {"/p/flv", models::StreamKind::live},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(detect(c.path), c.want);
        // A lone HEAD without a range proves that a decisive answer ends the probing, with no GET
        // after it.
        EXPECT_EQ(requests_for(c.path), (std::vector<std::pair<std::string, std::string>>{{"HEAD", ""}}));
    }
}

TEST_F(LoopbackDetection, RangedGetFollowsAHeadWithoutVerdict)
{
    // The follow-up GET asks for the first byte only, since its headers are what matters and a
    // live body might never end.
    const std::vector<std::pair<std::string, std::string>> both{{"HEAD", ""}, {"GET", "bytes=0-0"}};
    EXPECT_EQ(detect("/p/head405-chunked"), models::StreamKind::live);  // 405, then chunked without length
    EXPECT_EQ(requests_for("/p/head405-chunked"), both);
    // A generic type with neither a disposition nor chunked encoding leaves both probes undecided,
    // so /stream/ in the path gives live.
    EXPECT_EQ(detect("/p/stream/octet-sized"), models::StreamKind::live);  // nothing decided: the URL rule
    EXPECT_EQ(requests_for("/p/stream/octet-sized"), both);
    EXPECT_EQ(detect("/p/stream/weird"), models::StreamKind::live);  // a non-ASCII type counts as none
}

TEST_F(LoopbackDetection, HlsIsJudgedByItsPlaylists)
{
    // A content type names HLS for a URL without m3u8: the playlist decides.
    EXPECT_EQ(detect("/p/stream/hls-typed"), models::StreamKind::vod);
    // A master: its first variant's end tag decides.
    EXPECT_EQ(detect("/h/master.m3u8"), models::StreamKind::vod);
    // An address with m3u8 skips the header probes: its first request is already the full GET,
    // without a range. The variant low/index.m3u8 is fetched under its own path and does not show
    // here.
    EXPECT_EQ(requests_for("/h/master.m3u8"), (std::vector<std::pair<std::string, std::string>>{{"GET", ""}}));
    // The variant cannot be fetched: the master text tells nothing, so the
    // URL rule (live for m3u8) decides; so it does when the playlist is gone.
    EXPECT_EQ(detect("/h/broken-master.m3u8"), models::StreamKind::live);
    // Unlike the case above, here the first fetch itself fails with 404. The failure is not passed
    // on to the caller.
    EXPECT_EQ(detect("/h/gone.m3u8"), models::StreamKind::live);
    // A live playlist under a URL the URL rule calls on demand stays vod.
    EXPECT_EQ(detect("/h/vod-sliding.m3u8"), models::StreamKind::vod);
}

TEST_F(LoopbackDetection, UrlRuleAloneForOtherSchemesAndFlv)
{
    // The log must not grow across these calls. The FLV address points at this very server, so a
    // probe of it would be counted.
    auto before = server_->requests().size();
    EXPECT_EQ(run_sync(*rt_, detect_stream_kind("rtmp://127.0.0.1/app/stream")), models::StreamKind::live);
    EXPECT_EQ(run_sync(*rt_, detect_stream_kind("file:///tmp/clip.mp4")), models::StreamKind::vod);
    // The ending .flv stops the probing but does not by itself mean live: without a hint such as
    // /stream/ in the path the result is vod.
    EXPECT_EQ(detect("/p/clip.flv"), models::StreamKind::vod);
    EXPECT_EQ(server_->requests().size(), before);
}

TEST_F(LoopbackDetection, PlaylistFetchLimits)
{
    auto fetch = [](const std::string& path) { return run_sync(*rt_, fetch_playlist(server_->url(path))); };
    // A body of exactly PLAYLIST_MAX_BYTES is still accepted, so the limit is inclusive.
    auto exact = fetch("/f/exact");
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->size(), PLAYLIST_MAX_BYTES);
    // Both are one byte over, but noticed differently. The first announces its size in the header
    // while its body is short; the second is chunked and declares no length, so the excess shows
    // only while reading. Both must end in the same message.
    for (auto path : {"/f/declared", "/f/chunked"}) {
        SCOPED_TRACE(path);
        auto r = fetch(path);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "Playlist was unexpectedly large.");
    }
    auto missing = fetch("/f/missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Playlist request failed with 404 Not Found");
    // The status is judged before the declared size.
    auto huge_error = fetch("/f/huge-error");
    // This route also declares a length far above the limit, so checking the size first would give
    // the message about a large playlist instead.
    ASSERT_FALSE(huge_error);
    EXPECT_EQ(huge_error.error().message, "Playlist request failed with 500 Internal Server Error");

    auto latin1 = fetch("/f/latin1");
    ASSERT_TRUE(latin1);
    // Each undecodable byte becomes one U+FFFD and the valid "f" between them survives. The
    // literal is split before that f because it is a hex digit and would otherwise be read as part
    // of the \xBD escape.
    EXPECT_EQ(*latin1, "#EXTM3U\n\xEF\xBF\xBD" "f\xEF\xBF\xBD\n");

    EXPECT_TRUE(fetch("/r2"));   // five redirects
    EXPECT_FALSE(fetch("/r1"));  // six

    auto seen = server_->requests();
    for (auto& r : seen)
        if (r.at("path") == "/f/exact") {
            std::vector<std::string> names;
            for (auto& h : r.at("headers").as_array())
                names.push_back(std::string(h.at(0).as_string()));
            // The whole list is compared, so an added, missing or reordered header fails the test.
            EXPECT_EQ(names, (std::vector<std::string>{"Host", "User-Agent", "Accept", "Accept-Encoding"}));
            EXPECT_EQ(FixtureServer::header(r, "User-Agent"), ANALYZER_USER_AGENT);
            // Asking for identity means an uncompressed body, so the bytes counted against the
            // limit are those of the text itself.
            EXPECT_EQ(FixtureServer::header(r, "Accept-Encoding"), "identity");
        }
}

TEST_F(LoopbackDetection, VariantsResolveAgainstTheRequestedUrl)
{
    auto variants = run_sync(*rt_, detect_hls_variants(server_->url("/h/redir.m3u8")));
    ASSERT_EQ(variants.size(), 2u);
    // The master is served from /elsewhere/ after a redirect, yet low/index.m3u8 resolves to
    // /h/low/index.m3u8, under the address first asked for.
    EXPECT_EQ(variants[0], (models::MediaVariant{"360p", server_->url("/h/low/index.m3u8"), 800000, 640, 360}));
    EXPECT_EQ(variants[1], (models::MediaVariant{"2 Mbps", server_->url("/h/high.m3u8"), 2000000, {}, {}}));

    // A media playlist has no variants and a failed fetch yields none either, so callers see an
    // empty list in both cases and cannot tell them apart.
    EXPECT_TRUE(run_sync(*rt_, detect_hls_variants(server_->url("/h/low/index.m3u8"))).empty());
    EXPECT_TRUE(run_sync(*rt_, detect_hls_variants(server_->url("/h/gone.m3u8"))).empty());
    // An address without m3u8 is turned away before any request, which the unchanged count proves.
    auto before = server_->requests().size();
    EXPECT_TRUE(run_sync(*rt_, detect_hls_variants(server_->url("/p/ts"))).empty());
    EXPECT_EQ(server_->requests().size(), before);
}

}  // namespace
}  // namespace mirava::stream_analyzer
