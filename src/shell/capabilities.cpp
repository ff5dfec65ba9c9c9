/*
 * Decides whether a window's page may send a given shell command. shell_manifests() maps
 * permission names to command keys or to further permissions, and for_application() ties such
 * names to window labels. allows() walks the capabilities, skips those that do not fit the page's
 * origin or label, and has collect() flatten the permissions of the rest into a command list to
 * search. What no capability grants is refused.
 */
#include "shell/capabilities.h"

#include <algorithm>

namespace mirava::shell {

namespace {

// A permission gets its commands through `allow` or its members through `set`. Names are plain
// strings that nothing checks against each other: collect() skips a misspelt member, and its
// commands are then refused.
PermissionManifests shell_manifests()
{
    PermissionManifests m;
    auto allow = [&](std::string id, std::vector<std::string> commands) { m[std::move(id)].commands = std::move(commands); };
    auto set = [&](std::string id, std::vector<std::string> includes) { m[std::move(id)].includes = std::move(includes); };

    allow("core:app:default", {"plugin:app|version", "plugin:app|name", "plugin:app|identifier"});
    allow("core:event:default",
          {"plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit", "plugin:event|emit_to"});
    allow("core:image:default", {});
    allow("core:menu:default", {});
    allow("core:path:default", {});
    allow("core:resources:default", {});
    allow("core:tray:default", {});
    allow("core:webview:default", {"plugin:webview|get_all_webviews"});
    // The page script sends internal_toggle_maximize on a double press and start_dragging on a
    // single one. The first comes with this default set; the second needs
    // core:window:allow-start-dragging, which both capabilities list separately.
    allow("core:window:default", {"plugin:window|get_all_windows", "plugin:window|title", "plugin:window|is_maximized",
                                  "plugin:window|internal_toggle_maximize"});
    set("core:default", {"core:app:default", "core:event:default", "core:image:default", "core:menu:default",
                         "core:path:default", "core:resources:default", "core:tray:default", "core:webview:default",
                         "core:window:default"});

    allow("core:window:allow-start-dragging", {"plugin:window|start_dragging"});
    allow("core:window:allow-close", {"plugin:window|close"});
    allow("core:window:allow-destroy", {"plugin:window|destroy"});
    allow("core:window:allow-set-title", {"plugin:window|set_title"});
    allow("core:webview:allow-create-webview-window", {"plugin:webview|create_webview_window"});

    allow("opener:allow-open-url", {"plugin:opener|open_url"});
    allow("opener:allow-reveal-item-in-dir", {"plugin:opener|reveal_item_in_dir"});
    allow("opener:allow-default-urls", {});  // carries the address scope only
    set("opener:default", {"opener:allow-open-url", "opener:allow-reveal-item-in-dir", "opener:allow-default-urls"});
    return m;
}

}  // namespace

AccessControl::AccessControl(std::vector<Capability> capabilities, PermissionManifests manifests)
    : capabilities_(std::move(capabilities)), manifests_(std::move(manifests))
{
}

// The two booleans are local_pages and remote_pages, so both grants cover the application's own
// pages and no others. The main window may create further windows; windows labelled like
// "player_3" may instead close, destroy and retitle.
AccessControl AccessControl::for_application()
{
    std::vector<Capability> caps = {
        {"main-window",
         {"main"},
         true,
         false,
         {"core:default", "core:window:allow-start-dragging", "core:webview:allow-create-webview-window",
          "opener:default"}},
        {"player-windows",
         {"player_*"},
         true,
         false,
         {"core:default", "core:window:allow-close", "core:window:allow-destroy", "core:window:allow-set-title",
          "core:window:allow-start-dragging", "opener:default"}},
    };
    return AccessControl(std::move(caps), shell_manifests());
}

// Appends the commands of `permission` and, depth first, of the permissions it includes.
// Duplicates may arise and do no harm, since allows() only looks for one match.
void AccessControl::collect(std::string_view permission, std::vector<std::string>& commands, int depth) const
{
    // Sets nest only a level or two; the bound keeps a cyclic table harmless.
    if (depth > 8)
        return;
    auto it = manifests_.find(permission);
    if (it == manifests_.end())
        return;
    commands.insert(commands.end(), it->second.commands.begin(), it->second.commands.end());
    for (const auto& inner : it->second.includes)
        collect(inner, commands, depth + 1);
}

// Grants add up: one fitting capability that lists the command is enough, and none can take away
// what another gives. The command is compared as a whole, so wildcards work in window labels but
// not in command keys.
bool AccessControl::allows(std::string_view window_label, bool is_local_page, std::string_view command) const
{
    for (const auto& cap : capabilities_) {
        if (is_local_page ? !cap.local_pages : !cap.remote_pages)
            continue;
        // none_of() is true for an empty list, so a capability without window patterns applies to
        // no window.
        if (std::none_of(cap.windows.begin(), cap.windows.end(),
                         [&](const std::string& p) { return glob_match(p, window_label); }))
            continue;
        std::vector<std::string> commands;
        for (const auto& permission : cap.permissions)
            collect(permission, commands, 0);
        if (std::find(commands.begin(), commands.end(), command) != commands.end())
            return true;
    }
    return false;
}

bool glob_match(std::string_view pattern, std::string_view text)
{
    // Iterative wildcard match with one backtrack point: linear enough for
    // labels and addresses, and no recursion on hostile input.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        // Tested before equality, so a star in the pattern stays a wildcard even where the text
        // has a star too. `star` remembers its place and `mark` the text position it was met at,
        // so at first it matches nothing.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // On a mismatch the last star swallows one more character and the rest of the pattern
            // is tried again. With "a*bc" against "abbc", "b" matches at 1, "c" fails at 2, so
            // `mark` becomes 2 and "bc" then matches to the end. Earlier stars need no second try,
            // because the latest one can absorb whatever they could have.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    // With the text used up, only stars can match the nothing that is left: "player_*" accepts
    // "player_" here.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

bool opener_scope_allows(std::string_view url)
{
    static constexpr std::string_view PATTERNS[] = {"mailto:*", "tel:*", "http://*", "https://*"};
    return std::any_of(std::begin(PATTERNS), std::end(PATTERNS), [&](std::string_view p) { return glob_match(p, url); });
}

std::string acl_rejection_text(std::string_view command)
{
    return "Command " + std::string(command) + " not allowed by ACL";
}

std::string opener_rejection_text(std::string_view url)
{
    return "Not allowed to open url " + std::string(url);
}

}  // namespace mirava::shell
