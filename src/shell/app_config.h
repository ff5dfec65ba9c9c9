#pragma once
// The one fixed configuration the shell is started with: identity, the
// window "main", icons, security settings, the page grants and the embedded
// page files. Built once at start-up and never changed.
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/capabilities.h"
#include "shell/embedded_assets.h"

namespace mirava::shell {

inline constexpr std::string_view PRODUCT_NAME = "Mirava";

// The Linux desktop decorates windows itself: the style is read and kept,
// and changes nothing on screen.
enum class TitleBarStyle { visible, transparent, overlay };
TitleBarStyle parse_title_bar_style(std::string_view text);

struct WindowConfig {
    std::string label = "main";
    std::string url = "index.html";
    std::string title;  // empty: the product name
    int width = 800;
    int height = 600;
    std::optional<int> min_width, min_height;
    bool resizable = true;
    bool maximized = false;
    bool visible = true;
    bool focus = true;
    bool decorations = true;
    TitleBarStyle title_bar_style = TitleBarStyle::visible;
    bool hidden_title = false;
    std::optional<std::pair<double, double>> traffic_light_position;
};

// Window options as a page sends them (camelCase keys, kebab-case accepted).
// Unknown keys are ignored; a known key of the wrong type is rejected.
Result<WindowConfig> window_config_from_options(const boost::json::value& options);

struct SemanticVersion {
    int major = 0, minor = 0, patch = 0;
};

struct PackageInfo {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string crate_name;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    std::string frontend_dist;               // relative to the configuration's folder
    std::vector<std::string> bundle_icons;   // in bundle order
    bool asset_protocol = false;             // no direct file access from pages
    bool global_script_interface = true;     // __LUMEX__ on every page
};

struct AppContext {
    AppConfig config;
    AssetSet assets;
    PackageInfo package;
    AccessControl access;
    std::vector<std::string> global_scripts;  // names of the scripts added to every page
};

AppContext build_app_context(AssetSet assets);

}  // namespace mirava::shell
