#pragma once
// Which shell commands ("plugin:" + module + "|" + command) a page may send:
// capabilities grant permissions to windows by label pattern; permissions
// name commands or further permissions. The application's own commands are
// outside this scheme.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace mirava::shell {

struct Capability {
    std::string identifier;
    std::vector<std::string> windows;  // glob patterns over the window label
    bool local_pages = true;           // the application's own pages
    bool remote_pages = false;
    std::vector<std::string> permissions;
};

struct Permission {
    std::vector<std::string> commands;  // shell command keys it allows
    std::vector<std::string> includes;  // further permissions (a permission set)
};

using PermissionManifests = std::map<std::string, Permission, std::less<>>;

class AccessControl {
public:
    AccessControl() = default;  // grants nothing
    AccessControl(std::vector<Capability> capabilities, PermissionManifests manifests);

    // The two capabilities of the application ("main" and "player_*") with
    // the shell's own permission manifests.
    static AccessControl for_application();

    bool allows(std::string_view window_label, bool is_local_page, std::string_view command) const;

    const std::vector<Capability>& capabilities() const { return capabilities_; }

private:
    void collect(std::string_view permission, std::vector<std::string>& commands, int depth) const;

    std::vector<Capability> capabilities_;
    PermissionManifests manifests_;
};

// "*" matches any run of characters (also none); everything else itself.
bool glob_match(std::string_view pattern, std::string_view text);

// The opener's address scope: "mailto:*", "tel:*", "http://*", "https://*".
bool opener_scope_allows(std::string_view url);

std::string acl_rejection_text(std::string_view command);
std::string opener_rejection_text(std::string_view url);

}  // namespace mirava::shell
