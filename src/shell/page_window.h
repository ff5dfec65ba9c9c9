#pragma once
// One window of the shell: a GTK window holding one web view that shows a
// page of the application's origin with the bridge script in it. The view
// refuses to leave the origin; what its page sends goes to the window's
// owner. GTK thread only.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/diagnostics_log.h"
#include "shell/app_config.h"
#include "shell/page_events.h"

typedef struct _GCancellable GCancellable;
typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;
typedef struct _JSCValue JSCValue;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitWebView WebKitWebView;

namespace mirava::shell {

class AppOrigin;
struct PageWindow;

// What a window tells the one that made it.
class PageWindowOwner {
public:
    // The page called the bridge; `reply` answers it (the owner takes its
    // own reference to keep it).
    virtual void on_page_call(PageWindow& w, JSCValue* message, WebKitScriptMessageReply* reply) = 0;
    // The GTK window is going; nothing may use `w` afterwards.
    virtual void on_window_destroyed(PageWindow& w) = 0;

protected:
    ~PageWindowOwner() = default;
};

// How long a page whose script listens for the close request has to handle
// it (to clean up and destroy its window, or to keep it). A page that has
// not by then, a stuck one among them, is closed by the shell: its web
// process is ended and the window destroyed.
inline constexpr unsigned CLOSE_ANSWER_LIMIT_MS = 2000;

struct PageWindow {
    PageWindow(PageWindowOwner& owner, runtime::DiagnosticsLog& log, std::string label, std::uint64_t serial);

    PageWindowOwner& owner;
    runtime::DiagnosticsLog& log;
    const std::string label;
    // Tells this window from an earlier one of the same label.
    const std::uint64_t serial;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;            // a reference of our own
    WebKitUserContentManager* ucm = nullptr;  // a reference of our own
    PageEvents events;
    // The page did not handle its close in time, and the shell closed it:
    // it reported nothing of its end.
    bool closed_by_shell = false;
    // While a close request waits for the page: the limit's timer, the
    // request's number (only the latest one's answer ends the wait), and
    // what cancels the wait when the window goes.
    unsigned close_limit_source = 0;
    std::uint64_t close_requests = 0;
    GCancellable* close_wait = nullptr;
    // Expires with the record: what answers late checks it first.
    const std::shared_ptr<const void> alive = std::make_shared<int>(0);
};

// Letters, digits, "_" and "-"; not empty.
bool valid_window_label(std::string_view label);

// A view made ahead of the next window, whose web process starts (and
// readies its media stack) at once, in no window: a window that takes it
// shows its first page sooner. Each view still has a web process of its
// own. Our own reference.
WebKitWebView* create_spare_view(const AppOrigin& origin);

// Builds the window as `config` says, with its view in the origin's context:
// `spare` (taken, with its reference) if given, else a new one; nothing of
// the window's is loaded or shown yet.
std::unique_ptr<PageWindow> create_page_window(const WindowConfig& config, std::uint64_t serial, GtkApplication* app,
                                               const AppOrigin& origin, PageWindowOwner& owner,
                                               runtime::DiagnosticsLog& log, WebKitWebView* spare = nullptr);

// Loads `address` and shows the window as `config` says.
void show_page_window(PageWindow& w, const WindowConfig& config, const std::string& address);

// WebKit may still hold the view a while; nothing of it (nor the close
// limit) may call back into the window record once this is done.
void release_page_window(PageWindow& w);

}  // namespace mirava::shell
