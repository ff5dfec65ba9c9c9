/*
 * Moves the callable to the heap, where it outlives the caller's stack, and has GLib run it in the
 * default main context and delete it afterwards.
 */
#include "shell/gtk_thread.h"

#include <glib.h>

#include <memory>

namespace mirava::shell {

void post_to_gtk_thread(std::function<void()> work)
{
    auto* owned = new std::function<void()>(std::move(work));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            // Makes the source run once; GLib then calls the deleter below.
            return G_SOURCE_REMOVE;
        },
        owned, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace mirava::shell
