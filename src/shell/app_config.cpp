/*
 * Turns the JSON options a page sends for a window into a WindowConfig, and builds the context the
 * shell starts with. The read_* helpers share one contract: a missing or null key leaves the
 * output as it was, so the defaults of WindowConfig survive, and a value of the wrong type becomes
 * a "window.bad_option" error. They find their keys through option(), which needs a JSON object,
 * so window_config_from_options() checks for that first. build_app_context() uses none of this: it
 * fills the main window from literals.
 */
#include "shell/app_config.h"

#include "base/text.h"

namespace mirava::shell {

namespace {

// build_app_context() states the same version again as the numbers {0, 1, 5} in PackageInfo.
// Neither is derived from the other, so a new version has to be set in both places.
constexpr std::string_view PRODUCT_VERSION = "0.1.5";
constexpr std::string_view APPLICATION_ID = "com.tellowmere.mirava";

using Options = boost::json::value;

// "minWidth" also arrives as "min-width".
const Options* option(const Options& options, std::string_view camel)
{
    // get_object() does not check the kind of value, so callers must pass an object. The returned
    // pointer leads into `options` and is good only as long as that value lives.
    const auto& members = options.get_object();
    // The camelCase spelling wins when both are present, even if its value is null; the kebab-case
    // one is then not looked at.
    if (const auto* found = members.if_contains(camel))
        return found;
    std::string kebab;
    for (char c : camel) {
        if (c >= 'A' && c <= 'Z') {
            kebab.push_back('-');
            kebab.push_back(ascii_lower(c));
        } else {
            kebab.push_back(c);
        }
    }
    return members.if_contains(kebab);
}

Error bad_option(std::string_view key, std::string_view expected)
{
    return make_error("window.bad_option", "Window option " + std::string(key) + " must be " + std::string(expected) + ".");
}

Status read_size(const Options& options, std::string_view key, int& out)
{
    const auto* v = option(options, key);
    if (!v || v->is_null())
        return {};
    // The range is tested before the cast because converting a double that does not fit an int is
    // undefined. 0 and 100000 themselves pass, and a fraction is cut off: 799.9 becomes 799.
    if (!v->is_number() || v->to_number<double>() < 0 || v->to_number<double>() > 100000)
        return bad_option(key, "a number of pixels");
    out = static_cast<int>(v->to_number<double>());
    return {};
}

Status read_optional_size(const Options& options, std::string_view key, std::optional<int>& out)
{
    int value = 0;
    const auto* v = option(options, key);
    // read_size() also accepts null but would leave `value` at 0. Testing here first keeps `out`
    // empty, so "no minimum" stays distinct from a minimum of 0.
    if (!v || v->is_null())
        return {};
    if (auto s = read_size(options, key, value); !s)
        return s;
    out = value;
    return {};
}

Status read_bool(const Options& options, std::string_view key, bool& out)
{
    const auto* v = option(options, key);
    if (!v || v->is_null())
        return {};
    if (!v->is_bool())
        return bad_option(key, "true or false");
    out = v->get_bool();
    return {};
}

Status read_text(const Options& options, std::string_view key, std::string& out)
{
    const auto* v = option(options, key);
    if (!v || v->is_null())
        return {};
    if (!v->is_string())
        return bad_option(key, "a text");
    out = std::string(v->get_string());
    return {};
}

}  // namespace

// Case does not matter, and an unknown word gives `visible` instead of an error, so a misspelt
// style passes unnoticed.
TitleBarStyle parse_title_bar_style(std::string_view text)
{
    const std::string l = ascii_lower(text);
    if (l == "overlay")
        return TitleBarStyle::overlay;
    if (l == "transparent")
        return TitleBarStyle::transparent;
    return TitleBarStyle::visible;
}

Result<WindowConfig> window_config_from_options(const Options& options)
{
    if (!options.is_object())
        return make_error("window.bad_options", "Window options must be an object.");
    WindowConfig c;
    c.title.clear();
    // The braced list is built in full before the loop starts, so each reader has already run,
    // left to right. The loop then reports the first failure in list order: with a bad "width" and
    // a bad "focus", the page hears about "width". The partly filled config is dropped with that
    // return.
    for (auto status : {read_text(options, "label", c.label), read_text(options, "url", c.url),
                        read_text(options, "title", c.title), read_size(options, "width", c.width),
                        read_size(options, "height", c.height), read_optional_size(options, "minWidth", c.min_width),
                        read_optional_size(options, "minHeight", c.min_height),
                        read_bool(options, "resizable", c.resizable), read_bool(options, "maximized", c.maximized),
                        read_bool(options, "visible", c.visible), read_bool(options, "focus", c.focus),
                        read_bool(options, "decorations", c.decorations),
                        read_bool(options, "hiddenTitle", c.hidden_title)})
        if (!status)
            return status.error();
    if (const auto* style = option(options, "titleBarStyle"); style && !style->is_null()) {
        if (!style->is_string())
            return bad_option("titleBarStyle", "a text");
        c.title_bar_style = parse_title_bar_style(style->get_string());
    }
    // Both coordinates must be present and numeric, since half a position cannot be stored. They
    // stay doubles, so fractions are kept.
    if (const auto* pos = option(options, "trafficLightPosition"); pos && !pos->is_null()) {
        const auto* position = pos->if_object();
        const auto* x = position ? position->if_contains("x") : nullptr;
        const auto* y = position ? position->if_contains("y") : nullptr;
        if (!x || !y || !x->is_number() || !y->is_number())
            return bad_option("trafficLightPosition", "an object {x, y}");
        c.traffic_light_position = std::pair{x->to_number<double>(), y->to_number<double>()};
    }
    return c;
}

AppContext build_app_context(AssetSet assets)
{
    WindowConfig main;
    // The label decides the window's rights: AccessControl::for_application() grants the main
    // window's permissions to exactly "main", so the two must change together.
    main.label = "main";
    main.url = "index.html";
    main.title = std::string(PRODUCT_NAME);
    main.width = 900;
    main.height = 560;
    main.min_width = 860;
    // The minimum height equals the starting height, so the window opens at its lowest height,
    // while its width can still shrink from 900 to 860.
    main.min_height = 560;
    main.title_bar_style = TitleBarStyle::overlay;
    main.hidden_title = true;
    main.traffic_light_position = std::pair{16.0, 18.0};

    AppConfig config;
    config.product_name = std::string(PRODUCT_NAME);
    config.version = std::string(PRODUCT_VERSION);
    config.identifier = std::string(APPLICATION_ID);
    config.windows = {main};
    config.frontend_dist = "../dist";
    config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                           "icons/icon.ico"};

    PackageInfo package{"Mirava", {0, 1, 5}, "Tellowmere",
                        "Makes this PC a DLNA media receiver for the phones on its network.", "mirava"};
    return AppContext{std::move(config), std::move(assets), std::move(package), AccessControl::for_application(),
                      {"lumex-core", "lumex-opener"}};
}

}  // namespace mirava::shell
