/*
 * Checks the bookkeeping that ends a page window's playback sessions once the window is gone. The
 * first tests take the parts alone: reading a session out of a prepare reply or a launch address,
 * the list of held sessions, and the last playback report. The fixture then joins them in
 * WindowSessions, over a command table whose rows only record their calls. There a window is
 * opened, its page's calls go through invoke, and window_gone sends what is left. The tests
 * compare the recorded calls and the log lines, so the order of the calls matters as much as their
 * content.
 */
#include "commands/window_sessions.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/diagnostics_log.h"
#include "runtime/runtime.h"
#include "support/temp_home.h"
#include "support/test_application.h"

namespace mirava::commands {
namespace {

using json = boost::json::value;

// A held session is the command that stops it plus its id. These two share the id "a" on purpose:
// they must count as different sessions because their stop commands differ.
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
    // The first three rows give a session, and the flv prepare gives the same one as the stream
    // prepare. The others must give nothing: the command prepares no session, or the reply has no
    // non-empty string id, or it cannot be parsed at all.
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
    // In the second row "%2B" decodes to a plus sign while the bare "+" becomes a space, so
    // "a%2Bb+c" is the id "a+b c". The third row has the key in both the query and the fragment,
    // and the query's "z" is the one taken.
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
        // The query is read whole: the last of a key counts, a trailing "&"
        // is allowed, and any part that is not "key=value" or does not
        // decode to UTF-8 leaves it with no value at all.
        {"/player.html?preparedStreamId=a&preparedStreamId=b&", "b"},
        {"/player.html?title&preparedStreamId=a", std::nullopt},
        {"/player.html?&preparedStreamId=a", std::nullopt},
        {"/player.html?title=%zz&preparedStreamId=a", std::nullopt},
        {"/player.html?preparedStreamId=a%2", std::nullopt},
        {"/player.html?title=%E9&preparedStreamId=a", std::nullopt},
        {"/player.html?title=a%00&preparedStreamId=a", std::nullopt},
        {"/player.html?title=%C3%A9&preparedStreamId=a%26b", "a&b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto handed = session_handed_over(c.url);
        // Stops the test on a mismatch, because the loop body below reads *c.id, which is only
        // valid when both optionals have a value.
        ASSERT_EQ(handed.has_value(), c.id.has_value());
        if (handed) {
            // A handed-over stream is always expected under the stream stop, including in the
            // first row, whose media address ends in .flv.
            EXPECT_EQ(*handed, (HeldSession{"stop_stream_playback", *c.id}));
        }
    }
}

TEST(WindowSessions, APagesStopForgetsOnlyThatSession)
{
    HeldSessions held;
    held.add(STREAM_A);
    held.add(LOCAL_A);
    held.add(STREAM_A);  // the same session twice is held once
    held.add({"stop_stream_playback", "b"});
    ASSERT_EQ(held.held().size(), 3u);

    // None of the next four calls may remove anything: the id belongs to a session with another
    // stop command, the id is a number, the command is not a stop, and the arguments are an array
    // instead of an object.
    held.note_call("stop_local_media_playback", json{{"id", "b"}});  // b is a stream
    held.note_call("stop_stream_playback", json{{"id", 5}});
    held.note_call("report_player_state", json{{"id", "a"}});
    held.note_call("stop_stream_playback", boost::json::array{"a"});
    EXPECT_EQ(held.held().size(), 3u);

    // The flv stop removes the session held under the stream stop, matching how a flv prepare is
    // held. LOCAL_A has the same id and stays, and the two that remain keep their order.
    held.note_call("stop_flv_playback", json{{"id", "a"}});
    EXPECT_EQ(held.held(), (std::vector<HeldSession>{LOCAL_A, {"stop_stream_playback", "b"}}));
    // take() hands out the same list that held() showed and leaves it empty, so a second take
    // could not stop a session again.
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
    // The url is expected in its decoded form. With no report yet the position is 0.0 and the
    // duration is null.
    EXPECT_EQ(reports.stopped(), (boost::json::object{{"url", "http://h/a.m3u8"}, {"playbackState", "stopped"},
                                                      {"positionSeconds", 0.0}, {"durationSeconds", nullptr}}));

    // The duration goes in as the integer 30 and is expected back as 30.0. boost::json treats an
    // integer and a double as unequal, so the expected objects have to spell out the double.
    reports.note_call("report_player_state", json{{"url", "http://h/a.m3u8"}, {"playbackState", "playing"},
                                                   {"positionSeconds", 12.5}, {"durationSeconds", 30}});
    // Neither another command nor a report the core would refuse moves it.
    reports.note_call("stop_stream_playback", json{{"url", "http://h/b.m3u8"}, {"positionSeconds", 1}});
    // Here the position is a string, and in the next call the url is missing. If either were
    // taken, the position below would no longer be 12.5.
    reports.note_call("report_player_state", json{{"url", "http://h/a.m3u8"}, {"positionSeconds", "13"}});
    reports.note_call("report_player_state", json{{"positionSeconds", 14}});
    EXPECT_EQ(reports.stopped(), (boost::json::object{{"url", "http://h/a.m3u8"}, {"playbackState", "stopped"},
                                                      {"positionSeconds", 12.5}, {"durationSeconds", 30.0}}));

    // A live page reports no duration.
    reports.note_call("report_player_state", json{{"url", "http://h/a.m3u8"}, {"playbackState", "playing"},
                                                   {"positionSeconds", 15}, {"durationSeconds", nullptr}});
    // The null duration has to replace the 30 of the earlier report, not leave it standing.
    EXPECT_EQ(reports.stopped(), (boost::json::object{{"url", "http://h/a.m3u8"}, {"playbackState", "stopped"},
                                                      {"positionSeconds", 15.0}, {"durationSeconds", nullptr}}));
}

// Stand-ins for the core's playback rows, inline, each call recorded with
// the arguments it read; a prepare replies the next id of its list.
class Recorded {
public:
    using Call = std::pair<std::string, json>;

    // The ids and the counter live inside the stored callable, so each call moves on by one. A
    // call beyond the end of the list makes at() throw. The callable keeps a pointer to this
    // object, which must stay in place while the table can run it.
    void prepare(CommandTable& table, const std::string& name, std::vector<std::string> ids,
                 std::function<void()> while_running = {})
    {
        table.add_inline(name, [this, name, ids = std::move(ids), while_running, next = std::size_t{0}](
                                   CommandArgs&) mutable -> CommandReply {
            // Recorded before while_running is called, so whatever that hook triggers comes later
            // in the list. The arguments are not read, and null stands in their place.
            calls.emplace_back(name, nullptr);
            if (while_running)
                while_running();
            // boost::json writes keys in the order they were inserted, which lets the tests
            // compare the reply as plain text with "id" first.
            return boost::json::serialize(json{{"id", ids.at(next++)}, {"playbackUrl", "http://127.0.0.1:1/x"}});
        });
    }

    void record(CommandTable& table, const std::string& name, std::vector<std::string> keys)
    {
        // Reads just the listed keys, so a recorded call holds those and no others. The reply is
        // the JSON text null, not an empty string.
        table.add_inline(name, [this, name, keys = std::move(keys)](CommandArgs& args) -> CommandReply {
            boost::json::object read;
            for (const auto& key : keys)
                read[key] = args.value(key).value();
            calls.emplace_back(name, std::move(read));
            return std::string("null");
        });
    }

    // One list for every command, in the order they ran. This is what lets a test check that a
    // report came before a stop.
    std::vector<Call> calls;
};

// Joins WindowSessions to a recording table, an in-memory log and a test application. Each test
// gets a fresh fixture, so ids start again at "s1" and "l1" and the log starts empty.
class WindowSessionsBook : public ::testing::Test {
protected:
    WindowSessionsBook()
    {
        // A test can prepare two streams and one local media session before the ids run out. A
        // command with no row here, such as analyze_stream_kind, is one the table does not know.
        recorded.prepare(table, "prepare_stream_playback", {"s1", "s2"});
        recorded.prepare(table, "prepare_local_media_playback", {"l1"});
        recorded.record(table, "stop_stream_playback", {"id"});
        recorded.record(table, "stop_local_media_playback", {"id"});
        recorded.record(table, "report_player_state", {"url", "playbackState", "positionSeconds", "durationSeconds"});
        // GoogleTest's ASSERT macros cannot be used in a constructor, so each test checks app
        // first.
        app = mirava::testing::start_test_application(rt, options());
    }

    static app_state::ApplicationOptions options()
    {
        app_state::ApplicationOptions o;
        o.folders = mirava::testing::folders_in(mirava::testing::test_folder());
        return o;
    }

    // A page's call: its reply, or "unknown" when the table does not run it.
    std::string call(const PageWindowRef& window, std::string_view command, json args = boost::json::object())
    {
        // Stays "no reply" if the command is known but its callback has not run by the time invoke
        // returns. The callback writes to this local, so this helper fits only rows that answer
        // inline.
        std::string replied = "no reply";
        const bool known = sessions.invoke(window, command, std::move(args), app,
                                           [&](CommandReply r) { replied = r ? *r : "error"; });
        return known ? replied : "unknown";
    }

    // `seen` is a cursor: the calls from that index on are returned and it moves to the end. With
    // 5 calls recorded and seen at 3, the last two come back and seen becomes 5.
    std::vector<Recorded::Call> calls_since(std::size_t& seen)
    {
        std::vector<Recorded::Call> since(recorded.calls.begin() + static_cast<std::ptrdiff_t>(seen),
                                          recorded.calls.end());
        seen = recorded.calls.size();
        return since;
    }

    std::vector<std::string> log_lines_from(std::size_t& seen)
    {
        // Kept in one variable so that both iterators below come from the same vector.
        const auto lines = log->lines();
        std::vector<std::string> since(lines.begin() + static_cast<std::ptrdiff_t>(seen), lines.end());
        seen = lines.size();
        return since;
    }

    // Members are destroyed in reverse order, so this one outlasts the runtime, the log and the
    // sessions declared after it.
    mirava::testing::TempHome home;
    runtime::Runtime rt{1};
    CommandTable table;
    Recorded recorded;
    std::shared_ptr<app_state::Application> app;
    std::unique_ptr<runtime::DiagnosticsLog> log = runtime::DiagnosticsLog::memory();
    // Must stay below table and log: its initializer takes the address of one and dereferences the
    // other.
    WindowSessions sessions{&table, *log};
};

TEST_F(WindowSessionsBook, WhatAWindowStillHoldsWhenItGoesIsStoppedInTheOrderItCame)
{
    ASSERT_TRUE(app);
    const PageWindowRef player{"player_1", 7};
    const PageWindowRef main_window{"main", 1};
    // The launch address already hands over p1, so the player holds a session before its page
    // makes a call.
    sessions.window_opened(player, "/player.html?id=1&url=http%3A%2F%2Fh%2Fa.flv&preparedStreamId=p1", app);
    sessions.window_opened(main_window, "/main.html", app);

    EXPECT_EQ(call(player, "prepare_stream_playback"), R"({"id":"s1","playbackUrl":"http://127.0.0.1:1/x"})");
    call(player, "prepare_local_media_playback");
    call(player, "prepare_stream_playback");
    call(player, "stop_stream_playback", json{{"id", "s1"}});  // the page ended this one itself
    call(main_window, "report_player_state",
         json{{"url", "u"}, {"playbackState", "playing"}, {"positionSeconds", 1}, {"durationSeconds", nullptr}});
    EXPECT_EQ(call(player, "analyze_stream_kind"), "unknown");
    // Skips the calls made so far. The log is read from 0 instead, so the comparison below also
    // shows that nothing was logged before the player went.
    std::size_t seen = recorded.calls.size();
    std::size_t lines = 0;

    sessions.window_gone(main_window, false, app);
    EXPECT_TRUE(calls_since(seen).empty());
    sessions.window_gone(player, false, app);  // its page reported nothing, but it was not closed by force
    // The player held p1, s1, l1 and s2 in that order. Its page stopped s1, which leaves p1, l1
    // and s2, each ended by the stop of its own kind.
    EXPECT_EQ(calls_since(seen), (std::vector<Recorded::Call>{{"stop_stream_playback", json{{"id", "p1"}}},
                                                              {"stop_local_media_playback", json{{"id", "l1"}}},
                                                              {"stop_stream_playback", json{{"id", "s2"}}}}));
    EXPECT_EQ(log_lines_from(lines),
              (std::vector<std::string>{
                  "shell stopped a session its window left label=player_1 command=stop_stream_playback id=p1",
                  "shell stopped a session its window left label=player_1 command=stop_local_media_playback id=l1",
                  "shell stopped a session its window left label=player_1 command=stop_stream_playback id=s2"}));

    // Gone once is gone: nothing is stopped twice.
    sessions.window_gone(player, true, app);
    EXPECT_TRUE(calls_since(seen).empty());

    // Without an application nothing is run, and nothing is sent when the
    // window goes.
    const PageWindowRef early{"player_2", 8};
    sessions.window_opened(early, "/player.html?url=http%3A%2F%2Fh%2Fb.flv&preparedStreamId=p2", app);
    // invoke must return false and must not call the callback, which would fail the test.
    EXPECT_FALSE(sessions.invoke(early, "prepare_stream_playback", boost::json::object(), nullptr,
                                 [](CommandReply) { ADD_FAILURE() << "answered"; }));
    // The window still holds p2 here, yet neither a stop nor a log line is expected, because there
    // is no application to run one.
    sessions.window_gone(early, true, nullptr);
    EXPECT_TRUE(calls_since(seen).empty());
    EXPECT_TRUE(log_lines_from(lines).empty());
}

TEST_F(WindowSessionsBook, ASessionMadeAfterItsWindowWentIsStoppedAtOnce)
{
    ASSERT_TRUE(app);
    // The window goes while its page's prepare runs; the window opened under
    // its label afterwards is another one.
    const PageWindowRef first{"player_1", 3};
    // Same label, different number. Only the number tells the two windows apart.
    const PageWindowRef again{"player_1", 4};
    // The hook runs in the middle of the invoke below: the first window goes and its successor
    // opens before the reply with f1 exists.
    recorded.prepare(table, "prepare_flv_playback", {"f1"}, [&] {
        sessions.window_gone(first, false, app);
        sessions.window_opened(again, "/player.html", app);
    });
    sessions.window_opened(first, "/player.html", app);
    std::size_t seen = recorded.calls.size();

    // The page's call still gets its normal reply, although the session it names is stopped
    // straight away.
    EXPECT_EQ(call(first, "prepare_flv_playback"), R"({"id":"f1","playbackUrl":"http://127.0.0.1:1/x"})");
    EXPECT_EQ(calls_since(seen), (std::vector<Recorded::Call>{{"prepare_flv_playback", nullptr},
                                                              {"stop_stream_playback", json{{"id", "f1"}}}}));
    std::size_t lines = 0;
    EXPECT_EQ(log_lines_from(lines),
              (std::vector<std::string>{
                  "shell stopped a session its window left label=player_1 command=stop_stream_playback id=f1"}));
    // The second window must hold nothing. If f1 had been booked by label alone, a stop for it
    // would show up here.
    sessions.window_gone(again, false, app);
    EXPECT_TRUE(calls_since(seen).empty());
}

TEST_F(WindowSessionsBook, AWindowClosedByForceHasItsStopReportedBeforeItsSessionsEnd)
{
    ASSERT_TRUE(app);
    const PageWindowRef player{"player_1", 2};
    const PageWindowRef tidy{"player_2", 3};
    const PageWindowRef main_window{"main", 1};
    sessions.window_opened(player, "/player.html?id=1&url=http%3A%2F%2Fh%2Fa.m3u8&preparedStreamId=p1", app);
    // This window has media too, so the only reason for its silence below is that it was not
    // closed by force.
    sessions.window_opened(tidy, "/player.html?id=2&url=http%3A%2F%2Fh%2Fb.m3u8", app);
    sessions.window_opened(main_window, "/main.html", app);
    call(player, "report_player_state",
         json{{"url", "http://h/a.m3u8"}, {"playbackState", "playing"}, {"positionSeconds", 12.5}, {"durationSeconds", 30}});
    std::size_t seen = recorded.calls.size();
    std::size_t lines = 0;

    sessions.window_gone(player, true, app);
    // The stopped report keeps the page's last position and duration and goes out before the stop
    // of p1.
    EXPECT_EQ(calls_since(seen),
              (std::vector<Recorded::Call>{{"report_player_state", json{{"url", "http://h/a.m3u8"},
                                                                         {"playbackState", "stopped"},
                                                                         {"positionSeconds", 12.5},
                                                                         {"durationSeconds", 30.0}}},
                                           {"stop_stream_playback", json{{"id", "p1"}}}}));
    EXPECT_EQ(log_lines_from(lines).front(), "shell reported stopped for a window it closed label=player_1");

    // A page that went by itself reported its own end; a page without media
    // has none to report.
    sessions.window_gone(tidy, false, app);
    // Closed by force, but its address names no media and its page reported none, so there is
    // nothing to send.
    sessions.window_gone(main_window, true, app);
    EXPECT_TRUE(calls_since(seen).empty());
    EXPECT_TRUE(log_lines_from(lines).empty());
}

}  // namespace
}  // namespace mirava::commands
