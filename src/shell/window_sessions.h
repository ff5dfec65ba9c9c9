#pragma once
// The playback sessions of the core that a window's page holds, as the shell
// sees them pass through the bridge: a prepare's reply adds its session, the
// page's stop forgets it, and a window opened with a session prepared for it
// (the launch address names it) holds that one. What a window still holds
// when it goes is stopped by the shell, so that no session outlives its
// window, whether or not its page got to clean up.
// Beside them, what the page last reported of its playback: the end of it
// that a page closed by the shell never got to report.
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirava::shell {

struct HeldSession {
    std::string stop_command;  // the core command that ends it, with {"id"}
    std::string id;

    bool operator==(const HeldSession&) const = default;
};

// The session a successful reply of `command` made: for the prepare
// commands, the reply's "id"; nothing for any other command or reply.
std::optional<HeldSession> session_prepared_by(std::string_view command, std::string_view reply_json);

// The session a player page is handed in its launch address (a path with a
// form-encoded query, its key "preparedStreamId").
std::optional<HeldSession> session_handed_over(std::string_view page_url);

// What a window's player page last told the core of its playback (its
// report_player_state calls), so that the shell can tell the core the
// playback has stopped when it closes a page that could not say so itself.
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

class WindowSessions {
public:
    void add(HeldSession session);
    // A command the page sent to the core: a stop forgets its session at
    // once, before the core has done it (the page does not wait either).
    void note_call(std::string_view command, const boost::json::value& args);
    // What is held, in the order it came; nothing is held afterwards.
    std::vector<HeldSession> take();
    const std::vector<HeldSession>& held() const { return held_; }

private:
    std::vector<HeldSession> held_;
};

}  // namespace mirava::shell
