#include "shell/page_window.h"

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <fmt/format.h>

#include <memory>

#include "base/text.h"
#include "runtime/diagnostics_log.h"
#include "shell/app_origin.h"
#include "shell/page_bridge.h"

namespace mirava::shell {

namespace {

constexpr std::string_view CLOSE_REQUESTED_EVENT = "lumex://close-requested";

gboolean on_invoke_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data)
{
    auto* w = static_cast<PageWindow*>(data);
    w->owner.on_page_call(*w, value, reply);
    return TRUE;
}

void on_ready_message(WebKitUserContentManager*, JSCValue*, gpointer data)
{
    static_cast<PageWindow*>(data)->events.mark_ready();
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data)
{
    if (event == WEBKIT_LOAD_STARTED)
        static_cast<PageWindow*>(data)->events.reset();
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data)
{
    auto* w = static_cast<PageWindow*>(data);
    w->log.append(
        fmt::format("shell web process ended label={} reason={}", cut_for_log(w->label), static_cast<int>(reason)));
}

// The pages stay on the application's origin: a top-level navigation
// elsewhere, and every new-window request, is refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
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
    w->log.append(fmt::format("shell refused navigation label={} uri={}", cut_for_log(w->label),
                              uri ? cut_for_log(uri) : std::string("<none>")));
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// The page did not handle its close in time: whatever holds its script
// thread (a loop, a stalled media pipeline) may never let go, so its web
// process ends with the window.
void on_close_limit(gpointer data)
{
    auto* w = static_cast<PageWindow*>(data);
    w->close_limit_source = 0;
    w->closed_by_shell = true;
    w->log.append(fmt::format("shell closed a window whose page did not handle its close within {} ms label={}",
                              CLOSE_ANSWER_LIMIT_MS, cut_for_log(w->label)));
    webkit_web_view_terminate_web_process(w->view);
    gtk_window_destroy(w->window);
}

struct CloseRequest {
    PageWindow* window;  // valid while `alive` is
    std::weak_ptr<const void> alive;
    std::uint64_t number;
};

void on_close_handled(GObject* source, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<CloseRequest> request(static_cast<CloseRequest*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    // Cancelled: the window has gone. Failed: the page could not run the
    // delivery; the limit decides.
    g_clear_error(&error);
    if (!value)
        return;
    g_object_unref(value);
    if (request->alive.expired())
        return;
    PageWindow* w = request->window;
    if (request->number != w->close_requests || !w->close_limit_source)
        return;
    g_source_remove(w->close_limit_source);
    w->close_limit_source = 0;
}

// A page that listens for the close request decides itself (it destroys its
// window when it is done, or keeps it), within the limit; any other window
// closes at once.
gboolean on_close_request(GtkWindow*, gpointer data)
{
    auto* w = static_cast<PageWindow*>(data);
    if (!w->events.ready() || !w->events.has_listener(CLOSE_REQUESTED_EVENT))
        return FALSE;
    if (!w->close_wait)
        w->close_wait = g_cancellable_new();
    // A repeated request does not move the limit of one already waiting.
    if (!w->close_limit_source)
        w->close_limit_source = g_timeout_add_once(CLOSE_ANSWER_LIMIT_MS, on_close_limit, w);
    const std::string body = event_handling_body(w->events.deliveries(CLOSE_REQUESTED_EVENT, "null"));
    webkit_web_view_call_async_javascript_function(w->view, body.c_str(), -1, nullptr, nullptr, nullptr, w->close_wait,
                                                   on_close_handled, new CloseRequest{w, w->alive, ++w->close_requests});
    return TRUE;
}

void on_window_destroy(GtkWidget*, gpointer data)
{
    auto* w = static_cast<PageWindow*>(data);
    w->owner.on_window_destroyed(*w);
}

// The handlers of the bridge's channels; the bridge script itself, which
// names the window, comes with the window.
WebKitUserContentManager* bridge_channels()
{
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, INVOKE_CHANNEL.data(), nullptr);
    webkit_user_content_manager_register_script_message_handler(ucm, READY_CHANNEL.data(), nullptr);
    return ucm;
}

// A view of the origin's context, in a web process of its own; our own
// reference.
WebKitWebView* new_view(const AppOrigin& origin)
{
    WebKitUserContentManager* ucm = bridge_channels();
    WebKitWebsitePolicies* policies =
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", origin.context(),
                                              "user-content-manager", ucm, "website-policies", policies,
                                              "network-session", origin.session(), nullptr));
    g_object_unref(policies);
    g_object_unref(ucm);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_object_ref_sink(view);
    return view;
}

// Hands the view's page, and what it sends, to the window.
void attach_view(PageWindow* w, WebKitWebView* view)
{
    w->view = view;
    w->ucm = WEBKIT_USER_CONTENT_MANAGER(g_object_ref(webkit_web_view_get_user_content_manager(view)));
    g_signal_connect(w->ucm, "script-message-with-reply-received::lumexInvoke", G_CALLBACK(on_invoke_message), w);
    g_signal_connect(w->ucm, "script-message-received::lumexReady", G_CALLBACK(on_ready_message), w);
    const std::string bridge = page_bridge_script(w->label);
    WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->ucm, script);
    webkit_user_script_unref(script);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), w);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), w);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w);
}

// What a spare view holds until a window takes it: a page of the origin
// (the window's page is then a navigation within the site, which keeps the
// web process) that asks the media stack what it plays, so that GStreamer
// and its registry are ready before the first picture is wanted.
constexpr std::string_view SPARE_PAGE =
    "<!doctype html><meta charset=\"utf-8\"><script>"
    "MediaSource.isTypeSupported('video/mp4; codecs=\"avc1.42E01E,mp4a.40.2\"');"
    "document.createElement('video').canPlayType('video/mp4');"
    "</script>";

}  // namespace

PageWindow::PageWindow(PageWindowOwner& o, runtime::DiagnosticsLog& l, std::string window_label,
                       std::uint64_t window_serial)
    : owner(o),
      log(l),
      label(std::move(window_label)),
      serial(window_serial),
      events(label, [this](const std::string& script) {
          webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
      })
{
}

bool valid_window_label(std::string_view label)
{
    if (label.empty())
        return false;
    for (char c : label)
        if (!(g_ascii_isalnum(c) || c == '_' || c == '-'))
            return false;
    return true;
}

WebKitWebView* create_spare_view(const AppOrigin& origin)
{
    WebKitWebView* view = new_view(origin);
    const auto base = resolve_app_page("");
    webkit_web_view_load_html(view, SPARE_PAGE.data(), base ? base->c_str() : nullptr);
    return view;
}

std::unique_ptr<PageWindow> create_page_window(const WindowConfig& config, std::uint64_t serial, GtkApplication* app,
                                               const AppOrigin& origin, PageWindowOwner& owner,
                                               runtime::DiagnosticsLog& log, WebKitWebView* spare)
{
    auto w = std::make_unique<PageWindow>(owner, log, config.label, serial);
    // Our own references keep both valid for disconnecting when the window
    // goes, whatever order GTK disposes its children in.
    attach_view(w.get(), spare ? spare : new_view(origin));
    w->window = GTK_WINDOW(gtk_window_new());
    gtk_window_set_application(w->window, app);
    gtk_window_set_title(w->window, config.title.empty() ? std::string(PRODUCT_NAME).c_str() : config.title.c_str());
    gtk_window_set_default_size(w->window, config.width, config.height);
    if (config.min_width || config.min_height)
        gtk_widget_set_size_request(GTK_WIDGET(w->window), config.min_width.value_or(-1),
                                    config.min_height.value_or(-1));
    gtk_window_set_resizable(w->window, config.resizable);
    gtk_window_set_decorated(w->window, config.decorations);
    gtk_window_set_child(w->window, GTK_WIDGET(w->view));
    g_signal_connect(w->window, "close-request", G_CALLBACK(on_close_request), w.get());
    g_signal_connect(w->window, "destroy", G_CALLBACK(on_window_destroy), w.get());
    return w;
}

void show_page_window(PageWindow& w, const WindowConfig& config, const std::string& address)
{
    webkit_web_view_load_uri(w.view, address.c_str());
    if (config.maximized)
        gtk_window_maximize(w.window);
    if (config.visible)
        gtk_window_present(w.window);
}

void release_page_window(PageWindow& w)
{
    if (w.close_limit_source) {
        g_source_remove(w.close_limit_source);
        w.close_limit_source = 0;
    }
    if (w.close_wait) {
        g_cancellable_cancel(w.close_wait);
        g_clear_object(&w.close_wait);
    }
    g_signal_handlers_disconnect_by_data(w.ucm, &w);
    g_signal_handlers_disconnect_by_data(w.view, &w);
    g_clear_object(&w.ucm);
    g_clear_object(&w.view);
}

}  // namespace mirava::shell
