#pragma once
// Shell tests drive the GTK main loop themselves while they wait.
#include <glib.h>

#include <chrono>
#include <functional>
#include <thread>

namespace mirava::testing {

// Runs the GTK loop until `done` holds; false when `limit` passes first.
inline bool run_gtk_until(const std::function<bool()>& done,
                          std::chrono::milliseconds limit = std::chrono::seconds(60))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace mirava::testing
