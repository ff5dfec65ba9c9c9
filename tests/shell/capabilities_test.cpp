/*
 * Checks the rules that decide what a page may ask of the shell. Access depends on three things
 * together: the window's label, whether the page is the application's own, and the full command
 * name. The glob matcher is tested by itself, and so is the separate list of URL schemes that may
 * be handed to the system's opener. The tables hold literal cases and each test builds what it
 * needs, so the tests do not depend on each other.
 */
#include "shell/capabilities.h"

#include <gtest/gtest.h>

namespace mirava::shell {
namespace {

TEST(Capabilities, GrantWindowsTheirOwnOperations)
{
    const auto acl = AccessControl::for_application();
    struct Case {
        const char* label;
        const char* command;
        bool allowed;
    };
    // "player_" is accepted because the star in a pattern like "player_*" may match nothing, while
    // "player" lacks the underscore. Labels are case-sensitive, and commands are compared whole,
    // so "set_title " with a trailing space is a different, unlisted name.
    const Case cases[] = {
        // The main window opens players, and may not retitle, close or destroy itself.
        {"main", "plugin:webview|create_webview_window", true},
        {"main", "plugin:window|set_title", false},
        {"main", "plugin:window|destroy", false},
        {"main", "plugin:window|close", false},
        {"main", "plugin:window|start_dragging", true},
        {"main", "plugin:window|internal_toggle_maximize", true},
        {"main", "plugin:event|listen", true},
        {"main", "plugin:opener|open_url", true},
        // A player retitles, closes and destroys itself, and opens no windows.
        {"player_abc_1", "plugin:window|set_title", true},
        {"player_abc_1", "plugin:window|destroy", true},
        {"player_abc_1", "plugin:window|close", true},
        {"player_abc_1", "plugin:webview|create_webview_window", false},
        {"player_abc_1", "plugin:event|listen", true},
        {"player_abc_1", "plugin:opener|reveal_item_in_dir", true},
        {"player_", "plugin:window|set_title", true},
        // Other labels get nothing at all.
        {"player", "plugin:event|listen", false},
        {"Player_x", "plugin:event|listen", false},
        {"PLAYER_x", "plugin:window|start_dragging", false},
        {"main2", "plugin:event|listen", false},
        {"", "plugin:event|listen", false},
        // Names no permission lists.
        {"main", "plugin:shell|execute", false},
        {"main", "plugin:window|set_title ", false},
    };
    for (const auto& c : cases) {
        // The first operand is made a std::string because two C strings cannot be joined with +.
        SCOPED_TRACE(std::string(c.label) + " " + c.command);
        EXPECT_EQ(acl.allows(c.label, true, c.command), c.allowed);
    }
}

TEST(Capabilities, RemotePagesGetNothing)
{
    const auto acl = AccessControl::for_application();
    // The same label and command are allowed in the table above when the flag is true, so the flag
    // alone causes this refusal.
    EXPECT_FALSE(acl.allows("main", false, "plugin:event|listen"));
    EXPECT_FALSE(acl.allows("player_1", false, "plugin:window|destroy"));
}

TEST(Capabilities, GlobMatchesRunsOfCharacters)
{
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    // The pattern must cover the whole text. For "a*b*c" and "aXbYc" the stars take X and Y;
    // "aXbY" leaves the c unmatched. The last case makes the star try its way through twenty
    // letters without finding an x.
    const Case cases[] = {
        {"player_*", "player_", true},      {"player_*", "player_x_1", true}, {"player_*", "player", false},
        {"*", "", true},                    {"a*b*c", "aXbYc", true},         {"a*b*c", "aXbY", false},
        {"http://*", "http://x", true},     {"http://*", "https://x", false}, {"main", "main", true},
        {"main", "mainx", false},           {"*x", "aaaaaaaaaaaaaaaaaaaa", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
        EXPECT_EQ(glob_match(c.pattern, c.text), c.match);
    }
}

TEST(Capabilities, OpenerScopeAllowsMailTelephoneAndWeb)
{
    struct Case {
        const char* url;
        bool allowed;
    };
    // The check is on the exact start of the text: an upper-case scheme or a leading space is
    // refused, although a browser would accept either.
    const Case cases[] = {
        {"https://example.com/a?b", true}, {"http://example.com", true},    {"mailto:me@example.com", true},
        {"tel:+123", true},                {"file:///home/me/a.mp4", false}, {"HTTPS://example.com", false},
        {"javascript:alert(1)", false},    {" https://example.com", false},  {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(opener_scope_allows(c.url), c.allowed);
    }
    // Both texts repeat the refused URL or command unchanged and are compared whole, so any change
    // of wording fails here.
    EXPECT_EQ(opener_rejection_text("file:///x"), "Not allowed to open url file:///x");
    EXPECT_EQ(acl_rejection_text("plugin:window|destroy"), "Command plugin:window|destroy not allowed by ACL");
}

}  // namespace
}  // namespace mirava::shell
