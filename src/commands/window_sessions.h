#pragma once
// The playback sessions each window's page holds, kept by the core from the
// calls the page makes: a prepare's reply adds its session, the page's stop
// forgets it, and a window opened with a session prepared for it (its
// launch address names it) holds that one from the start. What a window
// still holds when it goes is stopped, so that no session outlives its
// window, whether or not its page got to clean up. Beside them, what a
// player page last reported of its playback: a window closed before its
// page could report its end gets "stopped" reported for it.
//
// The shell only says which window calls, opens and goes; which commands
// make, end and report sessions is known here alone.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state/application.h"
#include "commands/command_table.h"
#include "runtime/diagnostics_log.h"

namespace mirava::commands {

struct HeldSession {
    std::string stop_command;  // the command that ends it, with {"id"}
    std::string id;

    bool operator==(const HeldSession&) const = default;
};

// The session a successful reply of `command` made: for the prepare
// commands, the reply's "id"; nothing for any other command or reply.
std::optional<HeldSession> session_prepared_by(std::string_view command, std::string_view reply_json);

// The session a player page is handed in its launch address (a path with a
// form-encoded query, its key "preparedStreamId").
std::optional<HeldSession> session_handed_over(std::string_view page_url);

// What a window's player page last reported of its playback (its
// report_player_state calls), so that the playback can be reported stopped
// for a page that could not say so itself.
class PlaybackReports {
public:
    PlaybackReports() = default;
    // `page_url` is the launch address: its "url" names the media until the
    // page reports.
    explicit PlaybackReports(std::string_view page_url);
    void note_call(std::string_view command, const boost::json::value& args);
    // The arguments of a report_player_state that the media has stopped, at
    // the last position the page reported; nothing for a page without media.
    std::optional<boost::json::object> stopped() const;

private:
    std::string url_;
    double position_seconds_ = 0;
    std::optional<double> duration_seconds_;
};

// The sessions one window holds.
class HeldSessions {
public:
    void add(HeldSession session);
    // A command the page sent: a stop forgets its session at once, before
    // it is done (the page does not wait either).
    void note_call(std::string_view command, const boost::json::value& args);
    // What is held, in the order it came; nothing is held afterwards.
    std::vector<HeldSession> take();
    const std::vector<HeldSession>& held() const { return held_; }

private:
    std::vector<HeldSession> held_;
};

// A window of the shell: its label (for the log) and the serial that tells
// it from every other window, an earlier one of the same label among them.
struct PageWindowRef {
    std::string label;
    std::uint64_t serial = 0;
};

// The windows' sessions and reports, for the shell to call; any thread.
// Replies that come after this has gone are passed on, their sessions
// neither held nor stopped.
class WindowSessions {
public:
    // `table` (may be null: every command is unknown) and `log` outlive this.
    WindowSessions(const CommandTable* table, runtime::DiagnosticsLog& log);
    ~WindowSessions();
    WindowSessions(const WindowSessions&) = delete;
    WindowSessions& operator=(const WindowSessions&) = delete;

    // A session handed over in the launch address is the window's from now
    // on: the application's prewarm counts it as claimed.
    void window_opened(const PageWindowRef& window, std::string_view launch_address,
                       const std::shared_ptr<app_state::Application>& app);

    // A call of the window's page, run as CommandTable::invoke runs it
    // (false, and nothing answered, for a name the table does not know or
    // without an application). A session its reply makes is the window's,
    // or is stopped at once when the window has gone meanwhile; either
    // happens before `reply` is called.
    bool invoke(const PageWindowRef& window, std::string_view command, boost::json::value args,
                std::shared_ptr<app_state::Application> app, std::function<void(CommandReply)> reply) const;

    // The window has gone: "stopped" is reported for its media when
    // `page_reported_nothing` (the shell closed it before its page could),
    // then the sessions it still held are stopped. Without an application
    // nothing is sent.
    void window_gone(const PageWindowRef& window, bool page_reported_nothing,
                     const std::shared_ptr<app_state::Application>& app);

private:
    struct Book;
    std::shared_ptr<Book> book_;
};

}  // namespace mirava::commands
