#include "shell/plugin_commands.h"

#include <gtk/gtk.h>

#include <fmt/format.h>

#include <map>

#include "base/text.h"
#include "runtime/diagnostics_log.h"
#include "shell/capabilities.h"
#include "shell/page_window.h"

namespace mirava::shell {

namespace {

using json = nlohmann::json;
using Reply = Result<json>;
using Deps = PluginCommands::Deps;

Error plugin_error(std::string message)
{
    return make_error("shell.command", std::move(message));
}

Result<std::string> text_arg(const json& args, std::string_view command, std::string_view key)
{
    auto it = args.find(key);
    if (it == args.end() || !it->is_string())
        return plugin_error(fmt::format("Command {} needs the text argument {}.", command, key));
    return it->get<std::string>();
}

Result<std::string> event_arg(const json& args, std::string_view command)
{
    auto event = text_arg(args, command, "event");
    if (event && !valid_event_name(*event))
        return plugin_error(fmt::format("Event name {} is not valid.", json_text(*event)));
    return event;
}

// ---- events ------------------------------------------------------------

Reply event_listen(const Deps& d, PageWindow& w, const json& args)
{
    auto event = event_arg(args, "plugin:event|listen");
    if (!event)
        return event.error();
    auto handler = args.find("handler");
    if (handler == args.end() || !handler->is_number_integer())
        return plugin_error("Command plugin:event|listen needs a callback number as handler.");
    std::optional<std::string> target_label;
    if (auto target = args.find("target"); target != args.end() && !target->is_null()) {
        if (!target->is_object() || !target->contains("kind") || !(*target)["kind"].is_string())
            return plugin_error("Command plugin:event|listen needs a target {kind, label}.");
        if ((*target)["kind"].get<std::string>() != "Any") {
            auto label = target->find("label");
            if (label == target->end() || !label->is_string())
                return plugin_error("Command plugin:event|listen needs the target's label.");
            target_label = label->get<std::string>();
        }
    }
    const std::int64_t id = d.host.next_listener_id();
    w.events.listen(Listener{id, *event, handler->get<std::int64_t>(), std::move(target_label)});
    return json(id);
}

Reply event_unlisten(const Deps&, PageWindow& w, const json& args)
{
    auto id = args.find("eventId");
    if (id == args.end() || !id->is_number_integer())
        return plugin_error("Command plugin:event|unlisten needs the number eventId.");
    w.events.unlisten(id->get<std::int64_t>());
    return json(nullptr);
}

Reply event_emit(const Deps& d, PageWindow&, const json& args)
{
    auto event = event_arg(args, "plugin:event|emit");
    if (!event)
        return event.error();
    d.host.emit(std::nullopt, *event, json_text(args.value("payload", json(nullptr))));
    return json(nullptr);
}

Reply event_emit_to(const Deps& d, PageWindow&, const json& args)
{
    auto event = event_arg(args, "plugin:event|emit_to");
    if (!event)
        return event.error();
    auto target = args.find("target");
    std::optional<std::string> label;
    if (target != args.end() && target->is_object() && target->contains("label") && (*target)["label"].is_string())
        label = (*target)["label"].get<std::string>();
    else if (target != args.end() && target->is_string())
        label = target->get<std::string>();
    else
        return plugin_error("Command plugin:event|emit_to needs a target label.");
    d.host.emit(*label, *event, json_text(args.value("payload", json(nullptr))));
    return json(nullptr);
}

// ---- the caller's own window --------------------------------------------

Reply window_set_title(const Deps&, PageWindow& w, const json& args)
{
    auto value = text_arg(args, "plugin:window|set_title", "value");
    if (!value)
        return value.error();
    gtk_window_set_title(w.window, value->c_str());
    return json(nullptr);
}

Reply window_title(const Deps&, PageWindow& w, const json&)
{
    const char* title = gtk_window_get_title(w.window);
    return json(title ? title : "");
}

Reply window_start_dragging(const Deps&, PageWindow& w, const json&)
{
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(w.window));
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.window));
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!surface || !GDK_IS_TOPLEVEL(surface) || !pointer)
        return plugin_error("The window cannot be dragged now.");
    double x = 0, y = 0;
    gdk_surface_get_device_position(surface, pointer, &x, &y, nullptr);
    gdk_toplevel_begin_move(GDK_TOPLEVEL(surface), pointer, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
    return json(nullptr);
}

Reply window_toggle_maximize(const Deps&, PageWindow& w, const json&)
{
    if (!gtk_window_get_resizable(w.window))
        return json(nullptr);
    if (gtk_window_is_maximized(w.window))
        gtk_window_unmaximize(w.window);
    else
        gtk_window_maximize(w.window);
    return json(nullptr);
}

Reply window_is_maximized(const Deps&, PageWindow& w, const json&)
{
    return json(static_cast<bool>(gtk_window_is_maximized(w.window)));
}

// The reply goes out first; the window goes when the page's call is done.
Reply window_destroy(const Deps& d, PageWindow& w, const json&)
{
    d.host.after_call(w, [](PageWindow& target) { gtk_window_destroy(target.window); });
    return json(nullptr);
}

Reply window_close(const Deps& d, PageWindow& w, const json&)
{
    d.host.after_call(w, [](PageWindow& target) { gtk_window_close(target.window); });
    return json(nullptr);
}

// ---- windows and web views ---------------------------------------------

Reply all_labels(const Deps& d, PageWindow&, const json&)
{
    json labels = json::array();
    for (const auto& label : d.host.window_labels())
        labels.push_back(label);
    return labels;
}

Reply webview_create_window(const Deps& d, PageWindow&, const json& args)
{
    auto options_it = args.find("options");
    if (options_it == args.end() || !options_it->is_object())
        return plugin_error("Command plugin:webview|create_webview_window needs its window options.");
    auto label = options_it->find("label");
    if (label == options_it->end() || !label->is_string())
        return plugin_error("Command plugin:webview|create_webview_window needs a window label.");
    auto config = window_config_from_options(*options_it);
    if (!config)
        return plugin_error(config.error().message);
    auto opened = d.host.open_window(*config);
    if (!opened)
        return opened.error();
    d.log.append(fmt::format("shell window opened label={}", cut_for_log(config->label)));
    return json(nullptr);
}

// ---- the application and the opener ------------------------------------

Reply app_version(const Deps& d, PageWindow&, const json&)
{
    return json(d.context.config.version);
}

Reply app_name(const Deps& d, PageWindow&, const json&)
{
    return json(d.context.config.product_name);
}

Reply app_identifier(const Deps& d, PageWindow&, const json&)
{
    return json(d.context.config.identifier);
}

Reply opener_open_url(const Deps& d, PageWindow&, const json& args)
{
    auto url = text_arg(args, "plugin:opener|open_url", "url");
    if (!url)
        return url.error();
    if (!opener_scope_allows(*url))
        return plugin_error(opener_rejection_text(*url));
    if (auto with = args.find("with"); with != args.end() && !with->is_null())
        return plugin_error("Opening an address with a named program is not supported.");
    if (!d.opener.open_uri)
        return plugin_error("No program is available to open addresses.");
    auto opened = d.opener.open_uri(*url);
    if (!opened)
        return plugin_error(opened.error().message);
    return json(nullptr);
}

Reply opener_reveal(const Deps& d, PageWindow&, const json& args)
{
    std::vector<std::string> paths;
    if (auto p = args.find("path"); p != args.end() && p->is_string())
        paths.push_back(p->get<std::string>());
    else if (auto ps = args.find("paths"); ps != args.end() && ps->is_array())
        for (const auto& item : *ps)
            if (item.is_string())
                paths.push_back(item.get<std::string>());
    if (paths.empty())
        return plugin_error("Command plugin:opener|reveal_item_in_dir needs the path of an item.");
    if (!d.opener.reveal_item)
        return plugin_error("No file manager is available.");
    for (const auto& path : paths)
        if (auto shown = d.opener.reveal_item(path); !shown)
            return plugin_error(shown.error().message);
    return json(nullptr);
}

using Handler = Reply (*)(const Deps&, PageWindow&, const json&);

const std::map<std::string_view, Handler> handlers = {
    {"plugin:event|listen", event_listen},
    {"plugin:event|unlisten", event_unlisten},
    {"plugin:event|emit", event_emit},
    {"plugin:event|emit_to", event_emit_to},
    {"plugin:window|set_title", window_set_title},
    {"plugin:window|title", window_title},
    {"plugin:window|start_dragging", window_start_dragging},
    {"plugin:window|internal_toggle_maximize", window_toggle_maximize},
    {"plugin:window|is_maximized", window_is_maximized},
    {"plugin:window|destroy", window_destroy},
    {"plugin:window|close", window_close},
    {"plugin:window|get_all_windows", all_labels},
    {"plugin:webview|get_all_webviews", all_labels},
    {"plugin:webview|create_webview_window", webview_create_window},
    {"plugin:app|version", app_version},
    {"plugin:app|name", app_name},
    {"plugin:app|identifier", app_identifier},
    {"plugin:opener|open_url", opener_open_url},
    {"plugin:opener|reveal_item_in_dir", opener_reveal},
};

}  // namespace

Result<json> PluginCommands::run(PageWindow& caller, const PageCall& call, bool local) const
{
    // Who is calling comes from the shell's own record of the view, never
    // from the arguments.
    if (!deps_.context.access.allows(caller.label, local, call.command))
        return plugin_error(acl_rejection_text(call.command));
    auto it = handlers.find(call.command);
    if (it == handlers.end())
        return plugin_error(fmt::format("Command {} is not supported by this shell.", call.command));
    return it->second(deps_, caller, call.args);
}

}  // namespace mirava::shell
