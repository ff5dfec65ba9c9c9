#include "shell/shell.h"

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>

#include "app_state/app_handle.h"
#include "base/text.h"
#include "lib/command_table.h"
#include "runtime/diagnostics_log.h"
#include "shell/gtk_thread.h"
#include "shell/page_bridge.h"
#include "shell/window_icon.h"

namespace mirava::shell {

namespace {

// A page that never becomes ready must not hold events without bound.
constexpr std::size_t max_queued_events = 512;

using json = nlohmann::json;
using PluginReply = Result<json>;

[[noreturn]] void fatal_stop(const std::string& message)
{
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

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

bool valid_label(std::string_view label)
{
    if (label.empty())
        return false;
    for (char c : label)
        if (!(g_ascii_isalnum(c) || c == '_' || c == '-'))
            return false;
    return true;
}

bool valid_event_name(std::string_view name)
{
    if (name.empty())
        return false;
    for (char c : name)
        if (!(g_ascii_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_'))
            return false;
    return true;
}

}  // namespace

struct Listener {
    std::int64_t id;
    std::string event;
    std::int64_t handler;
    std::optional<std::string> target_label;  // none: any window's events
};

struct PageWindow {
    Shell::Impl* impl = nullptr;
    std::string label;
    std::uint64_t serial = 0;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;           // a reference of our own
    WebKitUserContentManager* ucm = nullptr;  // a reference of our own
    bool ready = false;
    std::deque<std::pair<std::string, std::string>> queued;
    std::vector<Listener> listeners;
};

// A page's call waiting for its reply. Answered at most once; a reply for a
// window that has closed (or been replaced under the same label) is dropped.
struct PendingReply {
    std::weak_ptr<Shell::Impl> impl;
    std::string label;
    std::uint64_t serial = 0;
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;

    ~PendingReply()
    {
        // The last reference may go on a runtime thread; WebKit objects are
        // let go on the GTK thread.
        auto* r = reply;
        auto* c = context;
        post_to_gtk_thread([r, c] {
            if (r)
                webkit_script_message_reply_unref(r);
            if (c)
                g_object_unref(c);
        });
    }
};

struct Shell::Impl : std::enable_shared_from_this<Shell::Impl> {
    ShellOptions options;
    GtkApplication* app = nullptr;
    WebKitNetworkSession* session = nullptr;
    std::map<std::string, std::unique_ptr<PageWindow>, std::less<>> windows;
    std::shared_ptr<AppHandle> handle;
    std::uint64_t next_serial = 1;
    std::int64_t next_listener = 1;
    bool activated = false;
    int exit_code = 0;

    explicit Impl(ShellOptions o) : options(std::move(o)) {}

    void log(std::string_view message) const
    {
        if (options.log)
            options.log->append(message);
    }

    // The lines logged so far are written before the process ends.
    [[noreturn]] void fatal(const std::string& message) const
    {
        if (options.log)
            options.log->flush();
        fatal_stop(message);
    }

    ~Impl()
    {
        for (auto& [label, w] : windows) {
            g_signal_handlers_disconnect_by_data(w->window, w.get());
            release(w.get());
        }
        if (session)
            g_object_unref(session);
        if (app)
            g_object_unref(app);
    }

    PageWindow* find(std::string_view label) const
    {
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : it->second.get();
    }

    // ---- windows -------------------------------------------------------

    Result<PageWindow*> open_window(const WindowConfig& config)
    {
        if (!valid_label(config.label))
            return plugin_error(fmt::format(
                "Window label {} is not valid: use letters, digits, \"_\" and \"-\".", json_text(config.label)));
        if (find(config.label))
            return plugin_error(fmt::format("A window with the label {} already exists.", config.label));
        auto address = resolve_app_page(config.url);
        if (!address)
            return plugin_error(address.error().message);

        auto owned = std::make_unique<PageWindow>();
        PageWindow* w = owned.get();
        w->impl = this;
        w->label = config.label;
        w->serial = next_serial++;
        w->view = create_view(w);
        // Our own references keep both valid for disconnecting when the
        // window goes, whatever order GTK disposes its children in.
        g_object_ref_sink(w->view);
        w->ucm = WEBKIT_USER_CONTENT_MANAGER(g_object_ref(webkit_web_view_get_user_content_manager(w->view)));
        w->window = GTK_WINDOW(gtk_window_new());
        gtk_window_set_application(w->window, app);
        gtk_window_set_title(w->window,
                             config.title.empty() ? std::string(product_name).c_str() : config.title.c_str());
        gtk_window_set_default_size(w->window, config.width, config.height);
        if (config.min_width || config.min_height)
            gtk_widget_set_size_request(GTK_WIDGET(w->window), config.min_width.value_or(-1),
                                        config.min_height.value_or(-1));
        gtk_window_set_resizable(w->window, config.resizable);
        gtk_window_set_decorated(w->window, config.decorations);
        gtk_window_set_child(w->window, GTK_WIDGET(w->view));
        g_signal_connect(w->window, "close-request", G_CALLBACK(on_close_request), w);
        g_signal_connect(w->window, "destroy", G_CALLBACK(on_window_destroy), w);
        windows.emplace(w->label, std::move(owned));

        webkit_web_view_load_uri(w->view, address->c_str());
        if (config.maximized)
            gtk_window_maximize(w->window);
        if (config.visible)
            gtk_window_present(w->window);
        return w;
    }

    WebKitWebView* create_view(PageWindow* w)
    {
        WebKitUserContentManager* ucm = webkit_user_content_manager_new();
        webkit_user_content_manager_register_script_message_handler_with_reply(ucm, invoke_channel.data(), nullptr);
        webkit_user_content_manager_register_script_message_handler(ucm, ready_channel.data(), nullptr);
        g_signal_connect(ucm, "script-message-with-reply-received::lumexInvoke", G_CALLBACK(on_invoke_message), w);
        g_signal_connect(ucm, "script-message-received::lumexReady", G_CALLBACK(on_ready_message), w);
        const std::string bridge = page_bridge_script(w->label);
        WebKitUserScript* script =
            webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, script);
        webkit_user_script_unref(script);

        WebKitWebsitePolicies* policies =
            webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
        auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm,
                                                  "website-policies", policies, "network-session", session, nullptr));
        g_object_unref(policies);
        g_object_unref(ucm);
        WebKitSettings* settings = webkit_web_view_get_settings(view);
        webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), w);
        g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), w);
        g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w);
        return view;
    }

    // WebKit may still hold the view a while; nothing of it may call back
    // into a window record that is gone.
    static void release(PageWindow* w)
    {
        g_signal_handlers_disconnect_by_data(w->ucm, w);
        g_signal_handlers_disconnect_by_data(w->view, w);
        g_clear_object(&w->ucm);
        g_clear_object(&w->view);
    }

    void forget(PageWindow* w)
    {
        auto it = windows.find(w->label);
        if (it == windows.end() || it->second.get() != w)
            return;
        release(w);
        windows.erase(it);
    }

    // A later launch handed over; its arguments and folder are not read.
    void on_second_instance() { focus_main(); }

    void focus_main()
    {
        PageWindow* w = find("main");
        if (!w)
            return;
        gtk_window_unminimize(w->window);
        gtk_widget_set_visible(GTK_WIDGET(w->window), TRUE);
        gtk_window_present(w->window);
    }

    // ---- events --------------------------------------------------------

    static bool listener_matches(const Listener& l, std::string_view event, const PageWindow& w)
    {
        return l.event == event && (!l.target_label || *l.target_label == w.label);
    }

    bool has_listener(const PageWindow& w, std::string_view event) const
    {
        for (const auto& l : w.listeners)
            if (listener_matches(l, event, w))
                return true;
        return false;
    }

    void deliver(PageWindow& w, std::string_view event, std::string_view payload)
    {
        for (const auto& l : w.listeners) {
            if (!listener_matches(l, event, w))
                continue;
            const std::string script = event_delivery_script(l.handler, event, l.id, payload);
            webkit_web_view_evaluate_javascript(w.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                nullptr);
        }
    }

    void deliver_or_queue(PageWindow& w, const std::string& event, const std::string& payload)
    {
        if (w.ready) {
            deliver(w, event, payload);
            return;
        }
        if (w.queued.size() >= max_queued_events)
            w.queued.pop_front();
        w.queued.emplace_back(event, payload);
    }

    // Payloads are re-written as JSON here: what reaches a page's script is
    // always data, whatever text a caller handed in.
    void emit_to(std::optional<std::string_view> label, const std::string& event, std::string_view payload_json)
    {
        auto parsed = json::parse(payload_json.empty() ? std::string_view("null") : payload_json, nullptr, false);
        if (parsed.is_discarded()) {
            log(fmt::format("shell dropped event={} reason=payload is not JSON", cut_for_log(event)));
            return;
        }
        const std::string payload = json_text(parsed);
        for (auto& [l, w] : windows)
            if (!label || *label == l)
                deliver_or_queue(*w, event, payload);
    }

    void page_ready(PageWindow& w)
    {
        w.ready = true;
        auto queued = std::move(w.queued);
        w.queued.clear();
        for (const auto& [event, payload] : queued)
            deliver(w, event, payload);
    }

    // ---- the bridge ----------------------------------------------------

    void answer(const std::shared_ptr<PendingReply>& pending, const std::string& reply_json)
    {
        auto self = pending->impl.lock();
        if (!self)
            return;
        PageWindow* w = find(pending->label);
        if (!w || w->serial != pending->serial || !pending->reply)
            return;
        JSCValue* value = jsc_value_new_from_json(pending->context, reply_json.c_str());
        webkit_script_message_reply_return_value(pending->reply, value);
        g_object_unref(value);
        webkit_script_message_reply_unref(pending->reply);
        pending->reply = nullptr;
    }

    void handle_call(PageWindow& w, const std::shared_ptr<PendingReply>& pending, std::string_view message)
    {
        auto call = parse_page_call(message);
        if (!call) {
            answer(pending, reply_error(call.error().message));
            return;
        }
        const char* uri = webkit_web_view_get_uri(w.view);
        const bool local = uri && is_app_uri(uri);
        if (call->command.rfind("plugin:", 0) == 0) {
            auto reply = run_plugin_command(w, *call, local);
            answer(pending, reply ? reply_ok(json_text(*reply)) : reply_error(reply.error().message));
            return;
        }
        if (!local) {
            answer(pending, reply_error(acl_rejection_text(call->command)));
            return;
        }
        if (!options.commands) {
            answer(pending, reply_error(fmt::format("Command {} not found", call->command)));
            return;
        }
        auto shared_pending = pending;
        const bool known = options.commands->invoke(
            call->command, std::move(call->args), handle, [shared_pending](CommandReply reply) mutable {
                auto target = std::move(shared_pending);
                std::string text = reply ? reply_ok(*reply) : reply_error(reply.error().message);
                post_to_gtk_thread([target = std::move(target), text = std::move(text)] {
                    if (auto impl = target->impl.lock())
                        impl->answer(target, text);
                });
            });
        if (!known)
            answer(pending, reply_error(fmt::format("Command {} not found", call->command)));
    }

    PluginReply run_plugin_command(PageWindow& w, const PageCall& call, bool local)
    {
        // Who is calling comes from the shell's own record of the view,
        // never from the arguments.
        if (!options.context.access.allows(w.label, local, call.command))
            return plugin_error(acl_rejection_text(call.command));
        using Handler = PluginReply (Impl::*)(PageWindow&, const json&);
        static const std::map<std::string_view, Handler> handlers = {
            {"plugin:event|listen", &Impl::event_listen},
            {"plugin:event|unlisten", &Impl::event_unlisten},
            {"plugin:event|emit", &Impl::event_emit},
            {"plugin:event|emit_to", &Impl::event_emit_to},
            {"plugin:window|set_title", &Impl::window_set_title},
            {"plugin:window|title", &Impl::window_title},
            {"plugin:window|start_dragging", &Impl::window_start_dragging},
            {"plugin:window|internal_toggle_maximize", &Impl::window_toggle_maximize},
            {"plugin:window|is_maximized", &Impl::window_is_maximized},
            {"plugin:window|destroy", &Impl::window_destroy},
            {"plugin:window|close", &Impl::window_close},
            {"plugin:window|get_all_windows", &Impl::all_labels},
            {"plugin:webview|get_all_webviews", &Impl::all_labels},
            {"plugin:webview|create_webview_window", &Impl::webview_create_window},
            {"plugin:app|version", &Impl::app_version},
            {"plugin:app|name", &Impl::app_name},
            {"plugin:app|identifier", &Impl::app_identifier},
            {"plugin:opener|open_url", &Impl::opener_open_url},
            {"plugin:opener|reveal_item_in_dir", &Impl::opener_reveal},
        };
        auto it = handlers.find(call.command);
        if (it == handlers.end())
            return plugin_error(fmt::format("Command {} is not supported by this shell.", call.command));
        return (this->*(it->second))(w, call.args);
    }

    PluginReply event_listen(PageWindow& w, const json& args)
    {
        auto event = text_arg(args, "plugin:event|listen", "event");
        if (!event)
            return event.error();
        if (!valid_event_name(*event))
            return plugin_error(fmt::format("Event name {} is not valid.", json_text(*event)));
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
        const std::int64_t id = next_listener++;
        w.listeners.push_back(Listener{id, *event, handler->get<std::int64_t>(), std::move(target_label)});
        return json(id);
    }

    PluginReply event_unlisten(PageWindow& w, const json& args)
    {
        auto id = args.find("eventId");
        if (id == args.end() || !id->is_number_integer())
            return plugin_error("Command plugin:event|unlisten needs the number eventId.");
        std::erase_if(w.listeners, [&](const Listener& l) { return l.id == id->get<std::int64_t>(); });
        return json(nullptr);
    }

    PluginReply event_emit(PageWindow&, const json& args)
    {
        auto event = text_arg(args, "plugin:event|emit", "event");
        if (!event)
            return event.error();
        if (!valid_event_name(*event))
            return plugin_error(fmt::format("Event name {} is not valid.", json_text(*event)));
        emit_to(std::nullopt, *event, json_text(args.value("payload", json(nullptr))));
        return json(nullptr);
    }

    PluginReply event_emit_to(PageWindow&, const json& args)
    {
        auto event = text_arg(args, "plugin:event|emit_to", "event");
        if (!event)
            return event.error();
        if (!valid_event_name(*event))
            return plugin_error(fmt::format("Event name {} is not valid.", json_text(*event)));
        auto target = args.find("target");
        std::optional<std::string> label;
        if (target != args.end() && target->is_object() && target->contains("label") && (*target)["label"].is_string())
            label = (*target)["label"].get<std::string>();
        else if (target != args.end() && target->is_string())
            label = target->get<std::string>();
        else
            return plugin_error("Command plugin:event|emit_to needs a target label.");
        emit_to(*label, *event, json_text(args.value("payload", json(nullptr))));
        return json(nullptr);
    }

    // Window operations act on the caller's own window, whatever label the
    // arguments name: a page can never steer another window.
    PluginReply window_set_title(PageWindow& w, const json& args)
    {
        auto value = text_arg(args, "plugin:window|set_title", "value");
        if (!value)
            return value.error();
        gtk_window_set_title(w.window, value->c_str());
        return json(nullptr);
    }

    PluginReply window_title(PageWindow& w, const json&)
    {
        const char* title = gtk_window_get_title(w.window);
        return json(title ? title : "");
    }

    PluginReply window_start_dragging(PageWindow& w, const json&)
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

    PluginReply window_toggle_maximize(PageWindow& w, const json&)
    {
        if (!gtk_window_get_resizable(w.window))
            return json(nullptr);
        if (gtk_window_is_maximized(w.window))
            gtk_window_unmaximize(w.window);
        else
            gtk_window_maximize(w.window);
        return json(nullptr);
    }

    PluginReply window_is_maximized(PageWindow& w, const json&)
    {
        return json(static_cast<bool>(gtk_window_is_maximized(w.window)));
    }

    // The reply goes out first; the window goes when the page's call is done.
    PluginReply window_destroy(PageWindow& w, const json&)
    {
        later(w, [](PageWindow& target) { gtk_window_destroy(target.window); });
        return json(nullptr);
    }

    PluginReply window_close(PageWindow& w, const json&)
    {
        later(w, [](PageWindow& target) { gtk_window_close(target.window); });
        return json(nullptr);
    }

    void later(PageWindow& w, void (*action)(PageWindow&))
    {
        std::weak_ptr<Impl> weak = weak_from_this();
        std::string label = w.label;
        std::uint64_t serial = w.serial;
        g_idle_add_once(
            [](gpointer data) {
                std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
                (*fn)();
            },
            new std::function<void()>([weak, label, serial, action] {
                auto self = weak.lock();
                PageWindow* target = self ? self->find(label) : nullptr;
                if (target && target->serial == serial)
                    action(*target);
            }));
    }

    PluginReply all_labels(PageWindow&, const json&)
    {
        json labels = json::array();
        for (const auto& [label, w] : windows)
            labels.push_back(label);
        return labels;
    }

    PluginReply webview_create_window(PageWindow&, const json& args)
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
        auto opened = open_window(*config);
        if (!opened)
            return opened.error();
        log(fmt::format("shell window opened label={}", cut_for_log(config->label)));
        return json(nullptr);
    }

    PluginReply app_version(PageWindow&, const json&) { return json(options.context.config.version); }
    PluginReply app_name(PageWindow&, const json&) { return json(options.context.config.product_name); }
    PluginReply app_identifier(PageWindow&, const json&) { return json(options.context.config.identifier); }

    PluginReply opener_open_url(PageWindow&, const json& args)
    {
        auto url = text_arg(args, "plugin:opener|open_url", "url");
        if (!url)
            return url.error();
        if (!opener_scope_allows(*url))
            return plugin_error(opener_rejection_text(*url));
        if (auto with = args.find("with"); with != args.end() && !with->is_null())
            return plugin_error("Opening an address with a named program is not supported.");
        if (!options.opener.open_uri)
            return plugin_error("No program is available to open addresses.");
        auto opened = options.opener.open_uri(*url);
        if (!opened)
            return plugin_error(opened.error().message);
        return json(nullptr);
    }

    PluginReply opener_reveal(PageWindow&, const json& args)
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
        if (!options.opener.reveal_item)
            return plugin_error("No file manager is available.");
        for (const auto& path : paths)
            if (auto shown = options.opener.reveal_item(path); !shown)
                return plugin_error(shown.error().message);
        return json(nullptr);
    }

    // ---- GTK and WebKit signal handlers --------------------------------

    static gboolean on_invoke_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer data)
    {
        auto* w = static_cast<PageWindow*>(data);
        auto pending = std::make_shared<PendingReply>();
        pending->impl = w->impl->weak_from_this();
        pending->label = w->label;
        pending->serial = w->serial;
        pending->reply = webkit_script_message_reply_ref(reply);
        pending->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
        if (!jsc_value_is_string(value)) {
            w->impl->answer(pending, reply_error("The page sent a message the shell cannot read."));
            return TRUE;
        }
        gchar* text = jsc_value_to_string(value);
        std::string message = text ? text : "";
        g_free(text);
        w->impl->handle_call(*w, pending, message);
        return TRUE;
    }

    static void on_ready_message(WebKitUserContentManager*, JSCValue*, gpointer data)
    {
        auto* w = static_cast<PageWindow*>(data);
        w->impl->page_ready(*w);
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data)
    {
        // A new document has none of the old one's callbacks.
        auto* w = static_cast<PageWindow*>(data);
        if (event == WEBKIT_LOAD_STARTED) {
            w->ready = false;
            w->listeners.clear();
        }
    }

    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data)
    {
        auto* w = static_cast<PageWindow*>(data);
        w->impl->log(
            fmt::format("shell web process ended label={} reason={}", cut_for_log(w->label), static_cast<int>(reason)));
    }

    // The pages stay on the application's origin: a top-level navigation
    // elsewhere, and every new-window request, is refused.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data)
    {
        auto* w = static_cast<PageWindow*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
            return FALSE;
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        if (uri && is_app_uri(uri))
            return FALSE;
        w->impl->log(fmt::format("shell refused navigation label={} uri={}", cut_for_log(w->label),
                                 uri ? cut_for_log(uri) : std::string("<none>")));
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    // A page that listens for the close request decides itself (it destroys
    // its window when it is done); any other window closes at once.
    static gboolean on_close_request(GtkWindow*, gpointer data)
    {
        auto* w = static_cast<PageWindow*>(data);
        const std::string event = "lumex://close-requested";
        if (!w->ready || !w->impl->has_listener(*w, event))
            return FALSE;
        w->impl->deliver(*w, event, "null");
        return TRUE;
    }

    static void on_window_destroy(GtkWidget*, gpointer data)
    {
        auto* w = static_cast<PageWindow*>(data);
        w->impl->forget(w);
    }

    static void on_activate(GApplication*, gpointer data)
    {
        auto* impl = static_cast<Impl*>(data);
        if (impl->activated) {
            impl->on_second_instance();
            return;
        }
        impl->activated = true;
        impl->create_configured_windows();
        if (!impl->options.setup)
            return;
        auto status = impl->options.setup();
        if (status)
            return;
        if (impl->options.on_setup_failure)
            impl->options.on_setup_failure(status.error());
        else
            impl->fatal("Failed to setup app: " + status.error().message);
    }

    void create_configured_windows()
    {
        install_window_icon();
        for (const auto& config : options.context.config.windows) {
            auto opened = open_window(config);
            if (!opened)
                fatal("error while running Mirava: " + opened.error().message);
        }
    }

    // ---- the application's origin ---------------------------------------

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data)
    {
        auto* impl = static_cast<Impl*>(data);
        const char* path = webkit_uri_scheme_request_get_path(request);
        auto served = serve_asset(impl->options.context.assets.assets, path ? path : "/");
        if (!served) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().message.c_str());
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        const gsize size = served->bytes.size();
        GBytes* bytes = g_bytes_new(served->bytes.data(), size);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
        g_object_unref(stream);
        const std::string type(served->content_type);
        webkit_uri_scheme_response_set_content_type(response, type.c_str());
        webkit_uri_scheme_response_set_status(response, 200, "OK");
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
    }

    void register_origin()
    {
        WebKitWebContext* context = webkit_web_context_get_default();
        const std::string scheme(app_scheme);
        webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_scheme_request, this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
        if (options.web_data_dir.empty() && options.web_cache_dir.empty())
            session = webkit_network_session_new_ephemeral();
        else
            session = webkit_network_session_new(options.web_data_dir.c_str(), options.web_cache_dir.c_str());
    }
};

Shell::Shell(ShellOptions options) : impl_(std::make_shared<Impl>(std::move(options)))
{
    const std::string id(impl_->options.context.config.identifier);
    impl_->app = gtk_application_new(impl_->options.single_instance ? id.c_str() : nullptr,
                                     impl_->options.single_instance ? G_APPLICATION_DEFAULT_FLAGS
                                                                    : G_APPLICATION_NON_UNIQUE);
    g_signal_connect(impl_->app, "activate", G_CALLBACK(Impl::on_activate), impl_.get());
}

Shell::~Shell() = default;

void Shell::set_app_handle(std::shared_ptr<AppHandle> handle)
{
    impl_->handle = std::move(handle);
}

std::function<void(std::string_view, std::string)> Shell::emit_hook() const
{
    std::weak_ptr<Impl> weak = impl_;
    return [weak](std::string_view event, std::string payload) {
        post_to_gtk_thread([weak, event = std::string(event), payload = std::move(payload)] {
            if (auto impl = weak.lock())
                impl->emit_to(std::nullopt, event, payload);
        });
    };
}

std::function<void(int)> Shell::exit_hook() const
{
    std::weak_ptr<Impl> weak = impl_;
    return [weak](int code) {
        post_to_gtk_thread([weak, code] {
            if (auto impl = weak.lock()) {
                impl->exit_code = code;
                g_application_quit(G_APPLICATION(impl->app));
            }
        });
    };
}

Status Shell::start()
{
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(impl_->app), nullptr, &error)) {
        std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        return make_error("shell.register", message);
    }
    impl_->register_origin();
    g_application_activate(G_APPLICATION(impl_->app));
    return {};
}

int Shell::run(const char* program_name)
{
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(impl_->app), nullptr, &error)) {
        std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        impl_->fatal("error while running Mirava: " + message);
    }
    if (!g_application_get_is_remote(G_APPLICATION(impl_->app)))
        impl_->register_origin();
    // The command line is never read: a later launch's arguments are dropped.
    char* argv[] = {const_cast<char*>(program_name), nullptr};
    const int status = g_application_run(G_APPLICATION(impl_->app), 1, argv);
    return impl_->exit_code ? impl_->exit_code : status;
}

void Shell::focus_main_window()
{
    impl_->focus_main();
}

std::vector<std::string> Shell::window_labels() const
{
    std::vector<std::string> labels;
    for (const auto& [label, w] : impl_->windows)
        labels.push_back(label);
    return labels;
}

GtkWindow* Shell::window(std::string_view label) const
{
    auto* w = impl_->find(label);
    return w ? w->window : nullptr;
}

WebKitWebView* Shell::view(std::string_view label) const
{
    auto* w = impl_->find(label);
    return w ? w->view : nullptr;
}

bool Shell::page_ready(std::string_view label) const
{
    auto* w = impl_->find(label);
    return w && w->ready;
}

}  // namespace mirava::shell
