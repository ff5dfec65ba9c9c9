/*
 * Checks the bookkeeping that lets a closing window end what its page began. Sessions enter it
 * from the reply to a prepare command or from a launch address, and leave it when the page stops
 * them itself or when the remainder is taken at once. Playback reports are followed alongside, so
 * that a final stopped report can be built from the last accepted one. The tests work on plain
 * strings and JSON values, without a window or a server.
 */
#include "shell/window_sessions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace mirava::shell {
namespace {

using json = boost::json::value;

// Both sessions share the id "a", so only the stop command tells them apart. Comparing ids alone
// would merge them.
const HeldSession STREAM_A{"stop_stream_playback", "a"};
const HeldSession LOCAL_A{"stop_local_media_playback", "a"};

TEST(WindowSessions, APrepareReplyNamesTheSessionAndItsStop)
{
    struct Case {
        const char* name;
        const char* command;
        const char* reply;
        std::optional<HeldSession> held;
    };
    // A session is expected only when a prepare command meets a JSON object with a non-empty
    // string id. The FLV command maps to the stream's stop, so there is no separate FLV entry to
    // hold.
    const Case cases[] = {
        {"stream", "prepare_stream_playback", R"({"id":"a","playbackUrl":"http://127.0.0.1:1/a/index.m3u8"})", STREAM_A},
        {"flv ends as a stream", "prepare_flv_playback", R"({"id":"a","playbackUrl":"x"})", STREAM_A},
        {"local media", "prepare_local_media_playback", R"({"id":"a","playbackUrl":"x"})", LOCAL_A},
        {"another command", "analyze_stream_kind", R"({"id":"a"})", std::nullopt},
        {"a stop", "stop_stream_playback", R"({"id":"a"})", std::nullopt},
        {"no id", "prepare_stream_playback", R"({"playbackUrl":"x"})", std::nullopt},
        {"an empty id", "prepare_stream_playback", R"({"id":""})", std::nullopt},
        {"a number id", "prepare_stream_playback", R"({"id":7})", std::nullopt},
        {"null", "prepare_stream_playback", "null", std::nullopt},
        {"not JSON", "prepare_stream_playback", "{\"id\":", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(session_prepared_by(c.command, c.reply), c.held);
    }
}

TEST(WindowSessions, ALaunchAddressHandsOverItsPreparedStream)
{
    struct Case {
        const char* url;
        std::optional<std::string> id;
    };
    // Only the query's own parameter counts: the name appearing as another parameter's value, or
    // after the #, gives nothing. Decoding is that of forms, so a%2Bb+c becomes "a+b c": the
    // escaped plus stays a plus and the bare one turns into a space.
    const Case cases[] = {
        {"/player.html?id=1&url=http%3A%2F%2Fh%2Fa.flv&title=A+b&source=DLNA&streamKind=live&autoPlay=1"
         "&preparedStreamId=0f1e&preparedStreamUrl=http%3A%2F%2F127.0.0.1%3A4%2Fs%2Findex.m3u8",
         "0f1e"},
        {"/player.html?preparedStreamId=a%2Bb+c", "a+b c"},  // form-encoded
        {"mirava://localhost/player.html?x=1&preparedStreamId=z#preparedStreamId=y", "z"},
        {"/player.html?preparedStreamId=", std::nullopt},
        {"/player.html?id=preparedStreamId", std::nullopt},
        {"/player.html#preparedStreamId=y", std::nullopt},
        {"/player.html", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto handed = session_handed_over(c.url);
        // Presence has to match before the values are compared, since the comparison below
        // dereferences the expected id.
        ASSERT_EQ(handed.has_value(), c.id.has_value());
        if (handed) {
            EXPECT_EQ(*handed, (HeldSession{"stop_stream_playback", *c.id}));
        }
    }
}

TEST(WindowSessions, APagesStopForgetsOnlyThatSession)
{
    WindowSessions held;
    held.add(STREAM_A);
    held.add(LOCAL_A);
    held.add(STREAM_A);  // the same session twice is held once
    held.add({"stop_stream_playback", "b"});
    ASSERT_EQ(held.held().size(), 3u);

    // None of these four calls may remove an entry: the id is held under another stop command, is
    // not a string, comes with a command that stops nothing, or sits in an array instead of an
    // object.
    held.note_call("stop_local_media_playback", json{{"id", "b"}});  // b is a stream
    held.note_call("stop_stream_playback", json{{"id", 5}});
    held.note_call("report_player_state", json{{"id", "a"}});
    held.note_call("stop_stream_playback", boost::json::array{"a"});
    EXPECT_EQ(held.held().size(), 3u);

    // The FLV stop releases a session held under the stream stop, mirroring how prepare replies
    // are filed. Of stream a, local a and stream b, the last two stay, in the order they were
    // added.
    held.note_call("stop_flv_playback", json{{"id", "a"}});
    EXPECT_EQ(held.held(), (std::vector<HeldSession>{LOCAL_A, {"stop_stream_playback", "b"}}));
    // Taking hands over the same list and empties the holder, so a second take could not stop a
    // session twice.
    EXPECT_EQ(held.take(), (std::vector<HeldSession>{LOCAL_A, {"stop_stream_playback", "b"}}));
    EXPECT_TRUE(held.held().empty());
}

TEST(WindowSessions, AClosedPlayerReportsStoppedWhereItsPageLastReported)
{
    const std::string launch = "/player.html?id=1&url=http%3A%2F%2Fh%2Fa.m3u8&title=A";
    EXPECT_EQ(PlaybackReports("/test/main.html").stopped(), std::nullopt);  // no media
    EXPECT_EQ(PlaybackReports().stopped(), std::nullopt);

    // Before the page reports, the launch address names the media.
    PlaybackReports reports(launch);
    // The address supplies only the decoded media URL. The position therefore starts at 0.0 and
    // the duration is null.
    EXPECT_EQ(reports.stopped(), (boost::json::object{{"url", "http://h/a.m3u8"}, {"playbackState", "stopped"},
                                                      {"positionSeconds", 0.0}, {"durationSeconds", nullptr}}));

    reports.note_call("report_player_state", json{{"url", "http://h/a.m3u8"}, {"playbackState", "playing"},
                                                   {"positionSeconds", 12.5}, {"durationSeconds", 30}});
    // Neither another command nor a report the core would refuse moves it.
    reports.note_call("stop_stream_playback", json{{"url", "http://h/b.m3u8"}, {"positionSeconds", 1}});
    // A position given as text and a report without a URL are both ignored as a whole, so 12.5
    // remains the last known position rather than 13 or 14.
    reports.note_call("report_player_state", json{{"url", "http://h/a.m3u8"}, {"positionSeconds", "13"}});
    reports.note_call("report_player_state", json{{"positionSeconds", 14}});
    // The duration arrived as the integer 30 but is expected as 30.0. Boost.JSON does not treat an
    // integer and a double as equal, so this also pins the conversion to floating point.
    EXPECT_EQ(reports.stopped(), (boost::json::object{{"url", "http://h/a.m3u8"}, {"playbackState", "stopped"},
                                                      {"positionSeconds", 12.5}, {"durationSeconds", 30.0}}));

    // A live page reports no duration.
    reports.note_call("report_player_state", json{{"url", "http://h/a.m3u8"}, {"playbackState", "playing"},
                                                   {"positionSeconds", 15}, {"durationSeconds", nullptr}});
    // The null replaces the earlier 30.0 instead of leaving it in place, so a known duration does
    // not outlive the report that gave it.
    EXPECT_EQ(reports.stopped(), (boost::json::object{{"url", "http://h/a.m3u8"}, {"playbackState", "stopped"},
                                                      {"positionSeconds", 15.0}, {"durationSeconds", nullptr}}));
}

}  // namespace
}  // namespace mirava::shell
