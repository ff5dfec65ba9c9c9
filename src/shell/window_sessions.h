#pragma once
// The playback sessions of the core that a window's page holds, as the shell
// sees them pass through the bridge: a prepare's reply adds its session, the
// page's stop forgets it, and a window opened with a session prepared for it
// (the launch address names it) holds that one. What a window still holds
// when it goes is stopped by the shell, so that no session outlives its
// window, whether or not its page got to clean up.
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
