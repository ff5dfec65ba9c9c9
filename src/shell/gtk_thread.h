#pragma once
// Hands work to the GTK thread from any thread (the core's runtime threads
// answer commands and send events from there).
#include <functional>

namespace mirava::shell {

// Runs `work` on the thread that owns the default main context: at once
// when called there, else at the loop's next turn.
void post_to_gtk_thread(std::function<void()> work);

}  // namespace mirava::shell
