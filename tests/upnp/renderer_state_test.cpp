/*
 * Pins down how a renderer's state starts, how transport words and clock times are written, and
 * how a player report is matched to the current URI and then changes the state. The report tests
 * feed several calls to one state object, so an expectation can depend on the calls before it. Log
 * checks read the last line of an in-memory log and therefore have to follow directly on the call
 * that wrote it.
 */
#include "upnp/renderer_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/last_line.h"

namespace mirava::upnp {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double QUIET_NAN = std::numeric_limits<double>::quiet_NaN();

TEST(RendererState, StartsStoppedWithMidVolume)
{
    auto s = initial_renderer_state("Living room", "uuid:1234");
    EXPECT_EQ(s.device_name, "Living room");
    EXPECT_EQ(s.udn, "uuid:1234");
    EXPECT_EQ(s.transport_state, "STOPPED");
    EXPECT_EQ(s.volume, 50);
    EXPECT_FALSE(s.mute);
    EXPECT_FALSE(s.has_duration);
    EXPECT_EQ(s.current_uri, "");
}

TEST(RendererState, NormalizesTransportStates)
{
    struct Case {
        std::string_view text;
        bool has_uri;
        std::string_view want;
    };
    // Without a URI the word is ignored, so even PLAYING becomes NO_MEDIA_PRESENT. With one, the
    // word is trimmed and compared without regard to case, and an unknown word such as "buffering"
    // falls back to STOPPED.
    const Case cases[] = {
        {"PLAYING", false, "NO_MEDIA_PRESENT"},
        {"play", true, "PLAYING"},
        {"Playing", true, "PLAYING"},
        {"  PAUSED \t", true, "PAUSED_PLAYBACK"},
        {"\u3000pause\u00a0", true, "PAUSED_PLAYBACK"},  // Unicode white space trimmed
        {"paused_playback", true, "PAUSED_PLAYBACK"},
        {"stop", true, "STOPPED"},
        {"ended", true, "STOPPED"},
        {"error", true, "STOPPED"},
        {"transitioning", true, "TRANSITIONING"},
        {"buffering", true, "STOPPED"},
        {"no_media_present", true, "STOPPED"},
        {"", true, "STOPPED"},
        {"PLAY ING", true, "STOPPED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(normalize_transport_state(c.text, c.has_uri), c.want);
    }
}

TEST(RendererState, FormatsClockTime)
{
    struct Case {
        double seconds;
        std::string_view want;
    };
    // Fractions are dropped, not rounded: 3725.9 is 3600 + 2 * 60 + 5.9, hence 01:02:05. Hours
    // grow past two digits, while negative and non-finite input gives zero.
    const Case cases[] = {
        {0, "00:00:00"},           {-5, "00:00:00"},           {3725.9, "01:02:05"},
        {359999.9, "99:59:59"},    {360000, "100:00:00"},      {QUIET_NAN, "00:00:00"},
        {INF, "00:00:00"},         {-INF, "00:00:00"},         {59.999, "00:00:59"},
        {1e30, "5124095576030431:00:15"},  // saturates at 2^64 - 1 seconds
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(format_clock_time(c.seconds), c.want);
    }
}

TEST(RendererState, IgnoresReportsForAnotherUri)
{
    auto log = runtime::DiagnosticsLog::memory();
    auto s = initial_renderer_state("n", "u");

    // No URI is set yet, so the report is refused. The log shows the state word as it came,
    // untrimmed, which explains the doubled blank before url=.
    EXPECT_FALSE(apply_player_report(s, "http://a/x.m3u8", " playing ", 5, 10.0, *log));
    EXPECT_EQ(testing::last_line(*log), "DLNA playback report ignored state= playing  url=http://a/x.m3u8 currentUri=");

    s.current_uri = "http://a/X.m3u8";
    // The match is exact: letter case, a trailing slash or a leading blank each make it another
    // URI.
    for (std::string_view other : {"http://a/x.m3u8", "http://a/X.m3u8/", " http://a/X.m3u8"}) {
        SCOPED_TRACE(std::string(other));
        EXPECT_FALSE(apply_player_report(s, other, "playing", 5, 10.0, *log));
    }
    EXPECT_EQ(s.transport_state, "STOPPED");
    EXPECT_EQ(s.position_seconds, 0);
    EXPECT_FALSE(s.has_duration);

    // A blank current URI counts as none, so even an equal report is refused.
    s.current_uri = "   ";
    EXPECT_FALSE(apply_player_report(s, "   ", "playing", 5, 10.0, *log));
}

TEST(RendererState, AppliesAcceptedReports)
{
    auto log = runtime::DiagnosticsLog::memory();
    auto s = initial_renderer_state("n", "u");
    const std::string url = "http://cdn.example/live.flv";
    s.current_uri = url;

    // With no duration the position stands as given, and the log still prints a duration of
    // 00:00:00. Only has_duration tells "unknown" from a real zero.
    EXPECT_TRUE(apply_player_report(s, url, "PAUSED", 75.5, std::nullopt, *log));
    EXPECT_EQ(s.transport_state, "PAUSED_PLAYBACK");
    EXPECT_FALSE(s.has_duration);
    EXPECT_DOUBLE_EQ(s.position_seconds, 75.5);
    EXPECT_EQ(testing::last_line(*log), "DLNA playback report accepted state=PAUSED_PLAYBACK position=00:01:15 "
                          "duration=00:00:00 url=http://cdn.example/live.flv");

    // Position 130 lies past the duration and is clamped to 120.7; both are logged as 00:02:00
    // because the fraction is cut.
    EXPECT_TRUE(apply_player_report(s, url, "playing", 130, 120.7, *log));
    EXPECT_TRUE(s.has_duration);
    EXPECT_DOUBLE_EQ(s.position_seconds, 120.7);
    EXPECT_EQ(testing::last_line(*log), "DLNA playback report accepted state=PLAYING position=00:02:00 "
                          "duration=00:02:00 url=http://cdn.example/live.flv");

    EXPECT_TRUE(apply_player_report(s, url, "playing", QUIET_NAN, 60.0, *log));
    EXPECT_EQ(s.position_seconds, 0);
    // There is no duration here, so the zero comes from rejecting the infinite position and not
    // from clamping.
    EXPECT_TRUE(apply_player_report(s, url, "playing", INF, std::nullopt, *log));
    EXPECT_EQ(s.position_seconds, 0);

    // A negative duration is a known duration of 0 that clamps the position.
    EXPECT_TRUE(apply_player_report(s, url, "playing", 30, -4.0, *log));
    EXPECT_TRUE(s.has_duration);
    EXPECT_EQ(s.duration_seconds, 0);
    EXPECT_EQ(s.position_seconds, 0);

    // An infinite duration counts as none, so the position is not clamped.
    EXPECT_TRUE(apply_player_report(s, url, "buffering", 30, INF, *log));
    EXPECT_FALSE(s.has_duration);
    EXPECT_EQ(s.position_seconds, 30);
    EXPECT_EQ(s.transport_state, "STOPPED");
}

TEST(RendererState, ReportLogShortensLongUrls)
{
    auto log = runtime::DiagnosticsLog::memory();
    auto s = initial_renderer_state("n", "u");
    const std::string url = "http://h/" + std::string(300, 'a');
    s.current_uri = url;
    EXPECT_TRUE(apply_player_report(s, url, "playing", 1, std::nullopt, *log));
    // The URL is 309 characters long; the log keeps the first 240 and adds three dots.
    EXPECT_EQ(testing::last_line(*log), "DLNA playback report accepted state=PLAYING position=00:00:01 duration=00:00:00 url=" +
                              url.substr(0, 240) + "...");
}

}  // namespace
}  // namespace mirava::upnp
