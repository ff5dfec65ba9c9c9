/*
 * Answers the commands named plugin:module|command that a page sends. PluginCommands::run asks the
 * capabilities whether the calling window may use the command, looks its name up in HANDLERS and
 * calls a plain function with the shared Deps, the caller's window and the JSON arguments. Each
 * handler checks its input before it changes anything, then returns a JSON value, often just null,
 * or an error. Listeners live in the caller's window, while sending events, opening windows and
 * closing them after the call go through the PluginHost.
 */
#include "shell/plugin_commands.h"

#include <gtk/gtk.h>

#include <fmt/format.h>

#include <map>

#include "base/text.h"
#include "models/json.h"
#include "runtime/diagnostics_log.h"
#include "shell/capabilities.h"
#include "shell/page_window.h"

namespace mirava::shell {

namespace {

using json = boost::json::value;
using Reply = Result<json>;
using Deps = PluginCommands::Deps;

// Failures made here share one code, so a page can tell them apart only by their text.
Error plugin_error(std::string message)
{
    return make_error("shell.command", std::move(message));
}

// The member `key` of an argument object; nothing for anything else.
const json* member(const json& args, std::string_view key)
{
    // Arguments that are an array, a string or null look the same as an object without the key. A
    // key that is present with the value null still gives a pointer, so callers that treat null as
    // absent test is_null() themselves.
    const auto* object = args.if_object();
    return object ? object->if_contains(key) : nullptr;
}

// Numbers are not turned into text, and an empty string counts as given. The result is a copy,
// independent of the arguments.
Result<std::string> text_arg(const json& args, std::string_view command, std::string_view key)
{
    const auto* v = member(args, key);
    if (!v || !v->is_string())
        return plugin_error(fmt::format("Command {} needs the text argument {}.", command, key));
    return std::string(v->get_string());
}

// Boost.JSON keeps 5 as an integer but 5.0 as a double, so 5.0 is refused.
bool is_whole_number(const json& v) { return v.is_int64() || v.is_uint64(); }

// A whole number as the page sent it; one past 2^63 wraps as it always has.
std::int64_t whole_number(const json& v)
{
    // For example 18446744073709551615, which fits only the unsigned kind, comes out as -1.
    return v.is_int64() ? v.get_int64() : static_cast<std::int64_t>(v.get_uint64());
}

// Listening and sending both read the name through here, so they accept the same set of names.
Result<std::string> event_arg(const json& args, std::string_view command)
{
    auto event = text_arg(args, command, "event");
    if (event && !valid_event_name(*event))
        return plugin_error(fmt::format("Event name {} is not valid.", models::json_quote(*event)));
    return event;
}

// ---- events ------------------------------------------------------------

Reply event_listen(const Deps& d, PageWindow& w, const json& args)
{
    auto event = event_arg(args, "plugin:event|listen");
    if (!event)
        return event.error();
    const auto* handler = member(args, "handler");
    if (!handler || !is_whole_number(*handler))
        return plugin_error("Command plugin:event|listen needs a callback number as handler.");
    // Stays empty when the target is missing, null or of kind "Any". Every other kind is treated
    // alike: {kind: "Window", label: "main"} stores "main", and the kind itself is not kept.
    std::optional<std::string> target_label;
    if (const auto* target = member(args, "target"); target && !target->is_null()) {
        const auto* kind = member(*target, "kind");
        if (!kind || !kind->is_string())
            return plugin_error("Command plugin:event|listen needs a target {kind, label}.");
        if (kind->get_string() != "Any") {
            const auto* label = member(*target, "label");
            if (!label || !label->is_string())
                return plugin_error("Command plugin:event|listen needs the target's label.");
            target_label = std::string(label->get_string());
        }
    }
    // Taken only after all checks, so a refused call uses up no id. The page gets the id as its
    // reply and hands it back as eventId to stop listening.
    const std::int64_t id = d.host.next_listener_id();
    w.events.listen(Listener{id, *event, whole_number(*handler), std::move(target_label)});
    return json(id);
}

Reply event_unlisten(const Deps&, PageWindow& w, const json& args)
{
    const auto* id = member(args, "eventId");
    if (!id || !is_whole_number(*id))
        return plugin_error("Command plugin:event|unlisten needs the number eventId.");
    // Only the caller's own listeners are searched, so one window cannot end another's. The reply
    // is null whatever unlisten finds.
    w.events.unlisten(whole_number(*id));
    return json(nullptr);
}

Reply event_emit(const Deps& d, PageWindow&, const json& args)
{
    auto event = event_arg(args, "plugin:event|emit");
    if (!event)
        return event.error();
    const auto* payload = member(args, "payload");
    // No label means every window, the sender's included. A missing payload reaches the listeners
    // as JSON null.
    d.host.emit(std::nullopt, *event, json_text(payload ? *payload : json(nullptr)));
    return json(nullptr);
}

Reply event_emit_to(const Deps& d, PageWindow&, const json& args)
{
    auto event = event_arg(args, "plugin:event|emit_to");
    if (!event)
        return event.error();
    // Two shapes are accepted: {label: "main"} and the plain text "main" both address the window
    // main. For plain text member() finds no label, which leads to the second branch.
    const auto* target = member(args, "target");
    const auto* target_label = target ? member(*target, "label") : nullptr;
    std::optional<std::string> label;
    if (target_label && target_label->is_string())
        label = std::string(target_label->get_string());
    else if (target && target->is_string())
        label = std::string(target->get_string());
    else
        return plugin_error("Command plugin:event|emit_to needs a target label.");
    const auto* payload = member(args, "payload");
    // A label that no window has is not an error: the host then sends to nobody and the page still
    // gets null.
    d.host.emit(*label, *event, json_text(payload ? *payload : json(nullptr)));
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
    // GTK gives null for a window without a title; the page gets an empty string then.
    const char* title = gtk_window_get_title(w.window);
    return json(title ? title : "");
}

Reply window_start_dragging(const Deps&, PageWindow& w, const json&)
{
    // A window that is not realised has no surface, and a display may lack a seat or a pointer.
    // Each step passes null on, so the one test below catches them all.
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(w.window));
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.window));
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!surface || !GDK_IS_TOPLEVEL(surface) || !pointer)
        return plugin_error("The window cannot be dragged now.");
    double x = 0, y = 0;
    // The move needs the pointer's place relative to this surface. The request comes from a page
    // and not from a GDK event, so there is no event time to pass and GDK_CURRENT_TIME stands in.
    gdk_surface_get_device_position(surface, pointer, &x, &y, nullptr);
    gdk_toplevel_begin_move(GDK_TOPLEVEL(surface), pointer, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
    return json(nullptr);
}

Reply window_toggle_maximize(const Deps&, PageWindow& w, const json&)
{
    // A window of fixed size is left as it is, and the page sees success.
    if (!gtk_window_get_resizable(w.window))
        return json(nullptr);
    // GTK only asks the window system for the change, so is_maximized may still tell the old state
    // right after this reply.
    if (gtk_window_is_maximized(w.window))
        gtk_window_unmaximize(w.window);
    else
        gtk_window_maximize(w.window);
    return json(nullptr);
}

Reply window_is_maximized(const Deps&, PageWindow& w, const json&)
{
    // GTK's gboolean is an int; without the cast the page would get 0 or 1 instead of false or
    // true.
    return json(static_cast<bool>(gtk_window_is_maximized(w.window)));
}

// The reply goes out first; the window goes when the page's call is done.
Reply window_destroy(const Deps& d, PageWindow& w, const json&)
{
    // The lambda captures nothing because after_call takes a plain function pointer; the host
    // finds the window again and passes it in.
    d.host.after_call(w, [](PageWindow& target) { gtk_window_destroy(target.window); });
    return json(nullptr);
}

Reply window_close(const Deps& d, PageWindow& w, const json&)
{
    // Unlike gtk_window_destroy, this emits close-request, which a handler may refuse, so the
    // window can stay open.
    d.host.after_call(w, [](PageWindow& target) { gtk_window_close(target.window); });
    return json(nullptr);
}

// ---- windows and web views ---------------------------------------------

Reply all_labels(const Deps& d, PageWindow&, const json&)
{
    // Serves both listing commands, as a window and its web view share one label.
    boost::json::array labels;
    for (const auto& label : d.host.window_labels())
        labels.emplace_back(label);
    return json(std::move(labels));
}

Reply webview_create_window(const Deps& d, PageWindow&, const json& args)
{
    const auto* options = member(args, "options");
    if (!options || !options->is_object())
        return plugin_error("Command plugin:webview|create_webview_window needs its window options.");
    // Tested before the options are read as a whole, so that a missing label gets an error of its
    // own.
    const auto* label = member(*options, "label");
    if (!label || !label->is_string())
        return plugin_error("Command plugin:webview|create_webview_window needs a window label.");
    auto config = window_config_from_options(*options);
    if (!config)
        return plugin_error(config.error().message);
    // The host refuses a label that is malformed or already in use. Its error goes to the page
    // unchanged.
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
    // The scope is tested before anything else about the request, so an address outside it gets
    // the rejection text even where no opener exists.
    if (!opener_scope_allows(*url))
        return plugin_error(opener_rejection_text(*url));
    // A null "with" counts as absent. A named program is refused rather than ignored, so the page
    // does not believe it was used.
    if (const auto* with = member(args, "with"); with && !with->is_null())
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
    // A text "path" wins and "paths" is then not read. Items of "paths" that are not text are
    // skipped: ["/a", 5, "/b"] gives /a and /b. If nothing usable is left, the test below refuses
    // the call.
    std::vector<std::string> paths;
    if (const auto* p = member(args, "path"); p && p->is_string())
        paths.push_back(std::string(p->get_string()));
    else if (const auto* ps = member(args, "paths"); ps && ps->is_array())
        for (const auto& item : ps->get_array())
            if (item.is_string())
                paths.push_back(std::string(item.get_string()));
    if (paths.empty())
        return plugin_error("Command plugin:opener|reveal_item_in_dir needs the path of an item.");
    if (!d.opener.reveal_item)
        return plugin_error("No file manager is available.");
    // Stops at the first failure; the items before it have been shown already.
    for (const auto& path : paths)
        if (auto shown = d.opener.reveal_item(path); !shown)
            return plugin_error(shown.error().message);
    return json(nullptr);
}

using Handler = Reply (*)(const Deps&, PageWindow&, const json&);

// The keys view string literals, which live as long as the process. A new command needs an entry
// here and also a grant in the capabilities, or run() turns it away before it looks here.
const std::map<std::string_view, Handler> HANDLERS = {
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
    // Looked up after the permission test, so a page learns that a command is unsupported only if
    // it was granted; otherwise an unknown name gets the same rejection as a forbidden one.
    auto it = HANDLERS.find(call.command);
    if (it == HANDLERS.end())
        return plugin_error(fmt::format("Command {} is not supported by this shell.", call.command));
    return it->second(deps_, caller, call.args);
}

}  // namespace mirava::shell
