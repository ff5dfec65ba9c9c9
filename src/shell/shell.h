#pragma once
// The application shell: a GtkApplication whose windows each hold one web
// view showing an embedded page, the bridge that carries the pages' command
// calls to the shell's own operations and to the core's command table, and
// the delivery of the core's events to every window. The parts, by role:
// page_window (a window and its web view), page_calls and page_events (the
// bridge's native half and the event fan-out), plugin_commands (the shell's
// own command table) and app_origin (the pages' scheme and WebKit context);
// this class ties them together.
//
// Everything here runs on the GTK thread, except the hooks handed to the
// core, which may be called from any thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app_state/application.h"
#include "base/result.h"
#include "commands/command_table.h"
#include "runtime/diagnostics_log.h"
#include "shell/app_config.h"
#include "shell/opener.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace mirava::shell {

struct ShellOptions {
    AppContext context;
    const commands::CommandTable* commands = nullptr;  // outlives the shell
    // Starts the application, once on the GTK thread, after the configured
    // windows exist; the pages' calls of the command table run in it.
    // Without one (or before it), the table's commands are not found.
    std::function<Result<std::shared_ptr<app_state::Application>>()> setup;
    // Called instead of ending the process when setup fails (tests); by
    // default a failed setup is a fatal stop.
    std::function<void(const Error&)> on_setup_failure;
    Opener opener;
    // Where the web views keep their data; both empty: nothing is kept.
    std::string web_data_dir;
    std::string web_cache_dir;
    bool single_instance = true;
};

class Shell {
public:
    // The shell serves the application's pages on a WebKit context of its
    // own. `log` outlives the shell.
    Shell(ShellOptions options, runtime::DiagnosticsLog& log);
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // For the application's options: safe from any thread, never blocking
    // (the exit hook ends the process where it is called).
    std::function<void(std::string_view event, std::string payload_json)> emit_hook() const;
    std::function<void(int code)> exit_hook() const;

    // Registers the application (a later instance hands over to the first
    // and returns 0 from run) and runs the event loop until the last window
    // closes. Returns the exit code.
    int run(const char* program_name);

    // Registers and activates without running the event loop: the caller
    // iterates the default main context (tests).
    Status start();

    // Brings the window "main" forward: un-minimise, show, focus.
    void focus_main_window();

    // GTK thread; for tests and the screenshot tool.
    std::vector<std::string> window_labels() const;
    GtkWindow* window(std::string_view label) const;
    WebKitWebView* view(std::string_view label) const;
    bool page_ready(std::string_view label) const;
    // A view made ahead of the next window is waiting for it.
    bool has_spare_view() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace mirava::shell
