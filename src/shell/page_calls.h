#pragma once
// The native half of the page bridge: a page's call taken from its web view,
// sent to the shell's own commands or, as a call of its window, to the
// core's, and the reply carried back. GTK thread, except where a comment says otherwise.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app_state/application.h"
#include "commands/window_sessions.h"

typedef struct _JSCContext JSCContext;
typedef struct _JSCValue JSCValue;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;

namespace mirava::shell {

class PluginCommands;
struct PageWindow;

// A page's call waiting for its reply; it may be kept on any thread.
class PendingReply {
public:
    // Takes references of its own to the reply and the message's context.
    PendingReply(const PageWindow& caller, WebKitScriptMessageReply* reply, JSCValue* message);
    ~PendingReply();
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    // The window that called; a reply for a window that has closed (or been
    // replaced under the same label) is dropped by whoever answers.
    const std::string label;
    const std::uint64_t serial;

    // Answers once; later answers do nothing.
    void answer(const std::string& reply_json);

private:
    WebKitScriptMessageReply* reply_ = nullptr;
    JSCContext* context_ = nullptr;
};

class PageCalls {
public:
    // Answers `pending` if its window is still there. Called on the GTK
    // thread, for late replies too; it must not keep the shell alive.
    using Answer = std::function<void(const std::shared_ptr<PendingReply>& pending, const std::string& reply_json)>;

    // `core` and `plugins` outlive this.
    PageCalls(const commands::WindowSessions& core, const PluginCommands& plugins, Answer answer);

    // One message from the page in `caller`; the table's commands run in
    // `app` (none: they are not found).
    void take(PageWindow& caller, JSCValue* message, WebKitScriptMessageReply* reply,
              const std::shared_ptr<app_state::Application>& app) const;

private:
    void route(PageWindow& caller, const std::shared_ptr<PendingReply>& pending, std::string_view message,
               const std::shared_ptr<app_state::Application>& app) const;

    const commands::WindowSessions& core_;
    const PluginCommands& plugins_;
    Answer answer_;
};

}  // namespace mirava::shell
