/*
 * Carries a page's call from its web view to a reply. `take` turns the message into text, and
 * `route` parses it and picks a target: commands starting with "plugin:" go to the shell's own
 * table, the rest go to the core if the page is local. A shared PendingReply travels with the
 * call, so an answer arriving later from a runtime thread still has its reply handle, and such
 * answers are posted to the GTK thread first.
 */
#include "shell/page_calls.h"

#include <webkit/webkit.h>

#include <fmt/format.h>

#include "shell/capabilities.h"
#include "shell/gtk_thread.h"
#include "shell/page_bridge.h"
#include "shell/page_window.h"
#include "shell/plugin_commands.h"

namespace mirava::shell {

PendingReply::PendingReply(const PageWindow& caller, WebKitScriptMessageReply* reply, JSCValue* message)
    : label(caller.label),
      serial(caller.serial),
      reply_(webkit_script_message_reply_ref(reply)),
      context_(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))))
{
}

PendingReply::~PendingReply()
{
    // The last reference may go on a runtime thread; WebKit objects are let
    // go on the GTK thread.
    auto* r = reply_;
    // Bare pointers are copied because the posted function must not touch this object, which may
    // be gone when it runs.
    auto* c = context_;
    post_to_gtk_thread([r, c] {
        // Null once `answer` has given its reference back; a call dropped unanswered still holds
        // one.
        if (r)
            webkit_script_message_reply_unref(r);
        if (c)
            g_object_unref(c);
    });
}

void PendingReply::answer(const std::string& reply_json)
{
    if (!reply_)
        return;
    JSCValue* value = jsc_value_new_from_json(context_, reply_json.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply_);
    // Clearing the pointer makes a second answer return early and keeps the destructor from
    // releasing the reference twice.
    reply_ = nullptr;
}

PageCalls::PageCalls(const commands::WindowSessions& core, const PluginCommands& plugins, Answer answer)
    : core_(core), plugins_(plugins), answer_(std::move(answer))
{
}

void PageCalls::take(PageWindow& caller, JSCValue* message, WebKitScriptMessageReply* reply,
                     const std::shared_ptr<app_state::Application>& app) const
{
    // Made before the message is checked, so that an unreadable one gets a reply too.
    auto pending = std::make_shared<PendingReply>(caller, reply, message);
    if (!jsc_value_is_string(message)) {
        answer_(pending, reply_error("The page sent a message the shell cannot read."));
        return;
    }
    gchar* text = jsc_value_to_string(message);
    std::string message_text = text ? text : "";
    g_free(text);
    route(caller, pending, message_text, app);
}

void PageCalls::route(PageWindow& caller, const std::shared_ptr<PendingReply>& pending, std::string_view message,
                      const std::shared_ptr<app_state::Application>& app) const
{
    auto call = parse_page_call(message);
    if (!call) {
        answer_(pending, reply_error(call.error().message));
        return;
    }
    const char* uri = webkit_web_view_get_uri(caller.view);
    // The view's current address decides, not the message; a view without an address counts as not
    // local.
    const bool local = uri && is_app_uri(uri);
    // A match at position 0 only, so "plugin:x" passes and "my-plugin:x" does not. These commands
    // receive `local` themselves, hence the branch before the refusal.
    if (call->command.rfind("plugin:", 0) == 0) {
        auto reply = plugins_.run(caller, *call, local);
        answer_(pending, reply ? reply_ok(json_text(*reply)) : reply_error(reply.error().message));
        return;
    }
    if (!local) {
        answer_(pending, reply_error(acl_rejection_text(call->command)));
        return;
    }
    // The core answers inline or later from a runtime thread; the answer
    // goes to the GTK thread either way.
    const bool known = core_.invoke(
        {caller.label, caller.serial}, call->command, std::move(call->args), app,
        [target = pending, answer = answer_](commands::CommandReply reply) mutable {
            std::string text = reply ? reply_ok(*reply) : reply_error(reply.error().message);
            post_to_gtk_thread([target = std::move(target), answer = std::move(answer), text = std::move(text)] {
                answer(target, text);
            });
        });
    // Only `args` was moved from above, so `command` is still whole here.
    if (!known)
        answer_(pending, reply_error(fmt::format("Command {} not found", call->command)));
}

}  // namespace mirava::shell
