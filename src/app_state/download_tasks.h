#pragma once
// The download workers as the application runs them: each worker's task in
// the shared list, its state events and its stop signal.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "runtime/oneshot.h"
#include "base/result.h"

namespace mirava::app_state {

class Application;
class AppState;

// ffmpeg in the application's Tools folders, else on the search path.
std::optional<std::filesystem::path> find_ffmpeg(const Application& app);

// Starts the worker of a listed task, which keeps the application for as
// long as it runs; the sender of its stop signal, or "ffmpeg was not found
// in the app bundle." (nothing is started then).
Result<runtime::OneshotSender<bool>> spawn_download_task(std::shared_ptr<Application> app, std::string id);

// At exit: every running download stops and keeps its partial output, and
// the list is saved with those tasks stopped. Waits at most `limit`.
boost::asio::awaitable<void> stop_downloads_for_exit(AppState& state, std::chrono::milliseconds limit);

}  // namespace mirava::app_state
