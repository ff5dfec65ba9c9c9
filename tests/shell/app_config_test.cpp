/*
 * Checks the values built into the application's context, the reading of window options from JSON,
 * and the text side of the page bridge: which URLs a window may open, how a page's message is
 * read, and which scripts and replies go back. The tests call plain functions with literal input
 * and compare the results, so no window or web view is needed. They share no state and can run in
 * any order.
 */
#include "shell/app_config.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "shell/page_bridge.h"

namespace mirava::shell {
namespace {

TEST(AppConfig, TheMainWindowAndIdentity)
{
    // None of the values checked below come from the assets, so an empty set is enough.
    const AppContext context = build_app_context(AssetSet{});
    EXPECT_EQ(context.config.product_name, "Mirava");
    EXPECT_EQ(context.config.version, "0.1.5");
    EXPECT_EQ(context.config.identifier, "com.tellowmere.mirava");
    // Fatal on a mismatch, because the next line indexes the first window.
    ASSERT_EQ(context.config.windows.size(), 1u);
    const WindowConfig& main = context.config.windows[0];
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.url, "index.html");
    EXPECT_EQ(main.title, "Mirava");
    EXPECT_EQ(main.width, 900);
    EXPECT_EQ(main.height, 560);
    EXPECT_EQ(main.min_width, 860);
    EXPECT_EQ(main.min_height, 560);
    EXPECT_TRUE(main.resizable);
    EXPECT_EQ(main.title_bar_style, TitleBarStyle::overlay);
    EXPECT_EQ(context.package.version.patch, 5);
    EXPECT_EQ(context.config.bundle_icons.front(), "icons/32x32.png");
}

TEST(AppConfig, TitleBarStyleIgnoresCase)
{
    EXPECT_EQ(parse_title_bar_style("OVERLAY"), TitleBarStyle::overlay);
    EXPECT_EQ(parse_title_bar_style("OvErLaY"), TitleBarStyle::overlay);
    EXPECT_EQ(parse_title_bar_style("Transparent"), TitleBarStyle::transparent);
    // The text is compared without trimming, so a trailing space makes it unknown, and unknown or
    // empty text falls back to visible.
    EXPECT_EQ(parse_title_bar_style("overlay "), TitleBarStyle::visible);
    EXPECT_EQ(parse_title_bar_style(""), TitleBarStyle::visible);
}

TEST(AppConfig, WindowOptionsInEitherCaseStyle)
{
    // Mixes "min-width" with "minHeight" in one object, so both spellings must be accepted side by
    // side. The unknown key must be skipped without failing the rest.
    auto config = window_config_from_options(boost::json::parse(R"({
        "label": "player_a_1", "url": "/player.html?id=1", "title": "Clip", "width": 800, "height": 600,
        "min-width": 640, "minHeight": 420, "titleBarStyle": "Overlay", "hiddenTitle": true,
        "trafficLightPosition": {"x": 16, "y": 18}, "unknownKey": [1, 2]})"));
    ASSERT_TRUE(config);
    EXPECT_EQ(config->label, "player_a_1");
    EXPECT_EQ(config->min_width, 640);
    EXPECT_EQ(config->min_height, 420);
    EXPECT_EQ(config->title_bar_style, TitleBarStyle::overlay);
    ASSERT_TRUE(config->traffic_light_position);
    EXPECT_EQ(config->traffic_light_position->first, 16);

    // Each text has one fault: a number or title of the wrong type, a number for a boolean, a list
    // for the position object, a negative height, or a list at the top. One bad member refuses the
    // whole set of options; it is not replaced by a default.
    for (const char* bad : {R"({"width": "800"})", R"({"resizable": 1})", R"({"title": 5})",
                            R"({"trafficLightPosition": [16, 18]})", R"({"height": -1})", R"([1])"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(window_config_from_options(boost::json::parse(bad)));
    }
}

TEST(PageBridge, WindowsOpenOnlyTheApplicationsPages)
{
    struct Case {
        const char* url;
        const char* resolved;  // nullptr: refused
    };
    // A leading slash is not proof of a local page: URL parsers can read both "//example.com/x"
    // and "/\example.com" as another host. A "://" inside the query is harmless, since it comes
    // after the path.
    const Case cases[] = {
        {"/player.html?id=1&url=https%3A%2F%2Fx", "mirava://localhost/player.html?id=1&url=https%3A%2F%2Fx"},
        {"index.html", "mirava://localhost/index.html"},
        {"", "mirava://localhost/index.html"},
        {"mirava://localhost/player.html", "mirava://localhost/player.html"},
        {"player.html?u=http://x", "mirava://localhost/player.html?u=http://x"},
        {"https://example.com/", nullptr},
        {"//example.com/x", nullptr},
        {"javascript:alert(1)", nullptr},
        {"file:///etc/passwd", nullptr},
        {"mirava://elsewhere/x", nullptr},
        {"/\\example.com", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto got = resolve_app_page(c.url);
        // Fatal, so the comparison below never sees a URL that was resolved when the case expects
        // a refusal and holds a null pointer.
        ASSERT_EQ(got.has_value(), c.resolved != nullptr);
        if (got) {
            EXPECT_EQ(*got, c.resolved);
        }
    }
}

TEST(PageBridge, MalformedMessagesAreRejectedWithText)
{
    for (const char* bad : {"", "not json", "[]", "{}", R"({"cmd": 5})", R"({"cmd": ""})",
                            R"({"cmd": "x", "args": [1]})", R"({"cmd": "x", "args": "a"})"}) {
        SCOPED_TRACE(bad);
        auto call = parse_page_call(bad);
        ASSERT_FALSE(call);
        EXPECT_FALSE(call.error().message.empty());
    }
    auto call = parse_page_call(R"({"cmd": "get_app_state"})");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->command, "get_app_state");
    // A message without args still yields an object, while args of another type are refused above.
    EXPECT_TRUE(call->args.is_object());
}

TEST(PageBridge, EventsAndRepliesAreData)
{
    EXPECT_EQ(event_delivery_script(3, "mirava-state", 7, R"({"a":1})"),
              R"(window.__LUMEX_INTERNALS__.__deliver(3, {"event":"mirava-state","id":7,"payload":{"a":1}});)");
    // An empty result is written as null, because nothing after the colon would not be JSON.
    EXPECT_EQ(reply_ok(""), R"({"ok":null})");
    EXPECT_EQ(reply_error("Bad \"x\"\n"), R"({"err":"Bad \"x\"\n"})");
    // Stray bytes in a text become replacement characters rather than a failure.
    EXPECT_EQ(reply_error("a\xff"), "{\"err\":\"a\xEF\xBF\xBD\"}");
    // The quote in the label must come out escaped, or it would end the string literal in the
    // generated script.
    const std::string script = page_bridge_script("player_\"x");
    EXPECT_NE(script.find(R"(const label = "player_\"x";)"), std::string::npos);
}

}  // namespace
}  // namespace mirava::shell
