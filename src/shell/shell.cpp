/*
 * Runs the GTK application that shows the pages: it opens windows, keeps a spare web view ready,
 * hands page calls on and sends events back. Shell::run registers the application, chooses the
 * rendering and makes the origin; activation then opens the configured windows and only after that
 * calls the setup. Impl holds the shared state and works on the GTK thread, which emit_hook
 * reaches by posting. Late answers and postponed actions hold Impl weakly and name a window by
 * label and serial, so they are dropped once either is gone.
 */
#include "shell/shell.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <utility>

#include "base/text.h"
#include "commands/window_sessions.h"
#include "models/json.h"
#include "runtime/diagnostics_log.h"
#include "shell/app_origin.h"
#include "shell/gtk_thread.h"
#include "shell/page_bridge.h"
#include "shell/page_calls.h"
#include "shell/page_window.h"
#include "shell/plugin_commands.h"
#include "shell/renderer_choice.h"
#include "shell/window_icon.h"

namespace mirava::shell {

namespace {

[[noreturn]] void fatal_stop(const std::string& message)
{
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    // Runs no destructors and no exit handlers, so anything that must be written has to be flushed
    // before.
    std::_Exit(101);
}

// When the spare view is made: a while after the start (once the main page
// has loaded), soon after a window closed, and only well after a window
// opened, so that the spare's web process does not start beside the new
// page's first pictures.
constexpr unsigned SPARE_AFTER_START_MS = 3000;
constexpr unsigned SPARE_AFTER_CLOSE_MS = 500;
constexpr unsigned SPARE_AFTER_OPEN_MS = 10000;

Error window_error(std::string message)
{
    return make_error("shell.command", std::move(message));
}

}  // namespace

// The application and its windows: what ties the windows, the page bridge,
// the shell's own commands and the origin together.
struct Shell::Impl : std::enable_shared_from_this<Shell::Impl>, PageWindowOwner, PluginHost {
    // Must stay declared before core and plugins: both are built from it, and plugins keeps
    // references to its context and opener.
    ShellOptions options;
    runtime::DiagnosticsLog& log;
    GtkApplication* app = nullptr;
    // Null until make_origin(), and it stays null in a launch that hands over to a running
    // instance.
    std::unique_ptr<AppOrigin> origin;
    // Each PageWindow keeps its address while it is in the map, which signal handlers that carry
    // it as data need. std::less<> allows lookup by string_view without building a string.
    std::map<std::string, std::unique_ptr<PageWindow>, std::less<>> windows;
    // Null until the setup succeeds. The configured windows open before that, so the core is told
    // of them with a null application.
    std::shared_ptr<app_state::Application> application;
    // What the windows' pages call of the core goes through here, as does
    // the news of windows opening and going.
    commands::WindowSessions core;
    PluginCommands plugins;
    std::optional<PageCalls> calls;  // made once the shell can be held weakly
    // The next window's view, its web process started (create_spare_view).
    WebKitWebView* spare = nullptr;
    // The waiting timer's id, 0 when none waits.
    unsigned spare_source = 0;
    // Tells apart windows that used the same label in turn: if "player" closes with serial 2 and
    // opens again with serial 5, an answer meant for 2 does not reach 5.
    std::uint64_t next_serial = 1;
    std::int64_t next_listener = 1;
    bool activated = false;
    std::string rendering_note;  // logged once the application has started

    Impl(ShellOptions o, runtime::DiagnosticsLog& l)
        : options(std::move(o)),
          log(l),
          core(options.commands, log),
          plugins({options.context, options.opener, *this, log})
    {
    }

    // A core command may answer after the shell has gone: its answer then
    // finds no shell and is dropped.
    void make_calls()
    {
        // Not possible in the constructor: until a shared_ptr owns this object weak_from_this() is
        // empty, and every answer would be dropped.
        std::weak_ptr<Impl> weak = weak_from_this();
        calls.emplace(core, plugins,
                      [weak](const std::shared_ptr<PendingReply>& pending, const std::string& reply_json) {
                          if (auto self = weak.lock())
                              self->answer(pending, reply_json);
                      });
    }

    ~Impl()
    {
        // The timer carries a plain pointer to this object, so it must not outlive it.
        if (spare_source)
            g_source_remove(spare_source);
        drop_spare();
        for (auto& [label, w] : windows) {
            // Handlers go first, so that releasing the window cannot call one that carries this
            // PageWindow.
            g_signal_handlers_disconnect_by_data(w->window, w.get());
            release_page_window(*w);
        }
        if (app)
            g_object_unref(app);
    }

    PageWindow* find(std::string_view label) const
    {
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : it->second.get();
    }

    // ---- windows -------------------------------------------------------

    Status open_window(const WindowConfig& config) override
    {
        // All checks come before the spare is taken, so a refused window uses up neither the spare
        // nor a serial.
        if (!valid_window_label(config.label))
            return window_error(fmt::format(
                "Window label {} is not valid: use letters, digits, \"_\" and \"-\".",
                models::json_quote(config.label)));
        if (find(config.label))
            return window_error(fmt::format("A window with the label {} already exists.", config.label));
        auto address = resolve_app_page(config.url);
        if (!address)
            return window_error(address.error().message);
        WebKitWebView* spare_view = take_spare();
        if (spare_view)
            log.append(fmt::format("shell window took the spare web view label={}", cut_for_log(config.label)));
        auto owned = create_page_window(config, next_serial++, app, *origin, *this, log, spare_view);
        // Windows made during activation skip this; on_activate sets one timer after all of them.
        if (activated)
            schedule_spare(SPARE_AFTER_OPEN_MS);
        PageWindow& w = *owned;
        // The core hears of the window and the map holds it before its page is shown, so the
        // page's first calls and their answers find both. The reference w stays good across the
        // move, which moves the pointer and not the window.
        core.window_opened({w.label, w.serial}, config.url, application);
        windows.emplace(w.label, std::move(owned));
        show_page_window(w, config, *address);
        return {};
    }

    // ---- the spare view ------------------------------------------------

    // The latest call decides when.
    void schedule_spare(unsigned delay_ms)
    {
        if (spare || !origin)
            return;
        // A new request replaces the waiting one. If a window closes and another opens 400 ms
        // later, the spare comes 10000 ms after the opening, not 500 ms after the closing.
        if (spare_source)
            g_source_remove(spare_source);
        spare_source = g_timeout_add_once(
            delay_ms,
            [](gpointer data) {
                auto* impl = static_cast<Impl*>(data);
                // The source ends by itself after this call; clearing the id keeps later code from
                // removing a source that no longer exists.
                impl->spare_source = 0;
                impl->make_spare();
            },
            this);
    }

    void make_spare()
    {
        if (spare)
            return;
        spare = create_spare_view(*origin);
        log.append("shell spare web view made");
        // A spare whose web process ended is no use to a window.
        g_signal_connect(spare, "web-process-terminated",
                         G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
                             auto* impl = static_cast<Impl*>(data);
                             impl->log.append(fmt::format("shell spare web process ended reason={}",
                                                          static_cast<int>(reason)));
                             // GObject holds the view while it emits, so the view is not freed
                             // under this handler. The next spare is scheduled when a window opens
                             // or closes.
                             impl->drop_spare();
                         }),
                         this);
    }

    WebKitWebView* take_spare()
    {
        // The caller now owns the view. Without the disconnect, the end of its web process in a
        // window would still run the spare's handler, which might drop a newer spare.
        if (spare)
            g_signal_handlers_disconnect_by_data(spare, this);
        return std::exchange(spare, nullptr);
    }

    void drop_spare()
    {
        if (WebKitWebView* view = take_spare())
            g_object_unref(view);
    }

    std::vector<std::string> window_labels() const override
    {
        std::vector<std::string> labels;
        for (const auto& [label, w] : windows)
            labels.push_back(label);
        return labels;
    }

    void on_window_destroyed(PageWindow& w) override
    {
        // The pointer is compared as well as the label, so a window that is not the one in the map
        // removes nothing.
        auto it = windows.find(w.label);
        if (it == windows.end() || it->second.get() != &w)
            return;
        // Copied now because erase() below frees w, and the core is told only afterwards, when the
        // window can no longer be found or sent events.
        const commands::PageWindowRef gone{w.label, w.serial};
        const bool page_reported_nothing = w.closed_by_shell;
        release_page_window(w);
        windows.erase(it);
        schedule_spare(SPARE_AFTER_CLOSE_MS);
        core.window_gone(gone, page_reported_nothing, application);
    }

    void after_call(const PageWindow& w, void (*action)(PageWindow&)) override
    {
        std::weak_ptr<Impl> weak = weak_from_this();
        // GLib takes a plain function and one pointer, so the closure travels on the heap and the
        // unique_ptr frees it after it has run.
        g_idle_add_once(
            [](gpointer data) {
                std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
                (*fn)();
            },
            new std::function<void()>([weak, label = w.label, serial = w.serial, action] {
                // By now the shell may have ended, or the label may belong to a newer window; the
                // action is dropped in both cases.
                auto self = weak.lock();
                PageWindow* target = self ? self->find(label) : nullptr;
                if (target && target->serial == serial)
                    action(*target);
            }));
    }

    // A later launch handed over; its arguments and folder are not read.
    void on_second_instance() { focus_main(); }

    void focus_main()
    {
        // Does nothing once the main window has closed, even if others are open. Otherwise the
        // window is brought back from being minimised or hidden before it is raised.
        PageWindow* w = find("main");
        if (!w)
            return;
        gtk_window_unminimize(w->window);
        gtk_widget_set_visible(GTK_WIDGET(w->window), TRUE);
        gtk_window_present(w->window);
    }

    // ---- the page bridge -----------------------------------------------

    void on_page_call(PageWindow& w, JSCValue* message, WebKitScriptMessageReply* reply) override
    {
        calls->take(w, message, reply, application);
    }

    // Late replies come here too; the window that asked may be gone.
    void answer(const std::shared_ptr<PendingReply>& pending, const std::string& reply_json)
    {
        // The same label is not enough: a page opened later under it must not get the old page's
        // answer.
        PageWindow* w = find(pending->label);
        if (w && w->serial == pending->serial)
            pending->answer(reply_json);
    }

    void emit(std::optional<std::string_view> label, const std::string& event, std::string_view payload_json) override
    {
        // Checked once for all windows. A bad payload reaches none of them and leaves a log line,
        // while a label without a window sends nothing and logs nothing.
        auto payload = checked_event_payload(payload_json);
        if (!payload) {
            log.append(fmt::format("shell dropped event={} reason=payload is not JSON", cut_for_log(event)));
            return;
        }
        for (auto& [l, w] : windows)
            if (!label || *label == l)
                w->events.send(event, std::string(*payload));
    }

    std::int64_t next_listener_id() override { return next_listener++; }

    // ---- start-up ------------------------------------------------------

    static void on_activate(GApplication*, gpointer data)
    {
        auto* impl = static_cast<Impl*>(data);
        // GApplication emits activate again in the first process when a later launch hands over.
        if (impl->activated) {
            impl->on_second_instance();
            return;
        }
        impl->create_configured_windows();
        // Set only after the configured windows are open, so they do not start the long wait meant
        // for later windows; the next line sets the start-up delay instead.
        impl->activated = true;
        impl->schedule_spare(SPARE_AFTER_START_MS);
        if (!impl->options.setup) {
            impl->log_rendering();
            return;
        }
        auto started = impl->options.setup();
        impl->log_rendering();
        if (started) {
            impl->application = std::move(*started);
            return;
        }
        // With this hook the shell goes on without an application; without it the process ends.
        if (impl->options.on_setup_failure)
            impl->options.on_setup_failure(started.error());
        else
            impl->fatal("Failed to setup app: " + started.error().message);
    }

    // The lines logged so far are written before the process ends.
    [[noreturn]] void fatal(const std::string& message)
    {
        // fatal_stop skips destructors, so waiting log lines would be lost without this.
        log.flush();
        fatal_stop(message);
    }

    void create_configured_windows()
    {
        install_window_icon();
        // One window that cannot be opened ends the whole process.
        for (const auto& config : options.context.config.windows) {
            auto opened = open_window(config);
            if (!opened)
                fatal("error while running Mirava: " + opened.error().message);
        }
    }

    // Before the first web view: its web process takes the environment as
    // it is then.
    void choose_rendering()
    {
        // The display can be asked only once GTK is initialised; a repeated gtk_init does nothing.
        gtk_init();
        const auto choice = choose_web_rendering();
        std::string applied;
        for (const auto& setting : choice.applied)
            applied += fmt::format(" {}={}", setting.name, setting.value);
        rendering_note = fmt::format("shell web rendering gl_renderer={}{}",
                                     choice.gl_renderer ? cut_for_log(*choice.gl_renderer) : std::string("<none>"),
                                     applied.empty() ? std::string(" unchanged") : applied);
    }

    // Once the application has started: its own line opens the log.
    void log_rendering()
    {
        // The exchange empties the note, so it is logged once.
        if (!rendering_note.empty())
            log.append(std::exchange(rendering_note, std::string()));
    }

    void make_origin()
    {
        origin = std::make_unique<AppOrigin>(options.context.assets.assets, options.web_data_dir,
                                             options.web_cache_dir);
    }
};

Shell::Shell(ShellOptions options,
             runtime::DiagnosticsLog& log) : impl_(std::make_shared<Impl>(std::move(options), log))
{
    impl_->make_calls();
    const std::string id(impl_->options.context.config.identifier);
    // Without single_instance there is no id and the flag is NON_UNIQUE, so each launch runs its
    // own windows instead of handing over.
    impl_->app = gtk_application_new(impl_->options.single_instance ? id.c_str() : nullptr,
                                     impl_->options.single_instance ? G_APPLICATION_DEFAULT_FLAGS
                                                                    : G_APPLICATION_NON_UNIQUE);
    g_signal_connect(impl_->app, "activate", G_CALLBACK(Impl::on_activate), impl_.get());
}

Shell::~Shell() = default;

std::function<void(std::string_view, std::string)> Shell::emit_hook() const
{
    std::weak_ptr<Impl> weak = impl_;
    return [weak](std::string_view event, std::string payload) {
        // The event name is copied because the caller's view may end before the GTK thread gets to
        // it. The weak pointer is locked there, so a hook kept by the application neither keeps
        // the shell alive nor touches one that is gone.
        post_to_gtk_thread([weak, event = std::string(event), payload = std::move(payload)] {
            if (auto impl = weak.lock())
                impl->emit(std::nullopt, event, payload);
        });
    };
}

std::function<void(int)> Shell::exit_hook() const
{
    // At once, from the calling thread: the windows vanish with the process.
    return [](int code) {
        // _exit does not write out stdio buffers, so they are flushed by hand.
        std::fflush(nullptr);
        ::_exit(code);
    };
}

// Goes as far as run() does up to the first activation, but returns a failed registration as an
// error and leaves running the main loop to the caller.
Status Shell::start()
{
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(impl_->app), nullptr, &error)) {
        std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        return make_error("shell.register", message);
    }
    impl_->choose_rendering();
    impl_->make_origin();
    g_application_activate(G_APPLICATION(impl_->app));
    return {};
}

int Shell::run(const char* program_name)
{
    GError* error = nullptr;
    // Registered before g_application_run because only then is it known whether another instance
    // is already running.
    if (!g_application_register(G_APPLICATION(impl_->app), nullptr, &error)) {
        std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        impl_->fatal("error while running Mirava: " + message);
    }
    // A launch that hands over makes no web view, so it needs neither a rendering choice nor an
    // origin.
    if (!g_application_get_is_remote(G_APPLICATION(impl_->app))) {
        impl_->choose_rendering();
        impl_->make_origin();
    }
    // The command line is never read: a later launch's arguments are dropped.
    char* argv[] = {const_cast<char*>(program_name), nullptr};
    // In the first instance this activates the application and loops until it ends; in a later one
    // it passes the activation on and returns.
    const int status = g_application_run(G_APPLICATION(impl_->app), 1, argv);
    return status;
}

void Shell::focus_main_window()
{
    impl_->focus_main();
}

std::vector<std::string> Shell::window_labels() const
{
    return impl_->window_labels();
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
    // An unknown label and a page that is not ready both give false.
    return w && w->events.ready();
}

bool Shell::has_spare_view() const
{
    return impl_->spare != nullptr;
}

}  // namespace mirava::shell
