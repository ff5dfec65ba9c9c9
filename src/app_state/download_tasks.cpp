/*
 * Connects a download worker to the application: the worker reads and changes its task only
 * through a store of callbacks, each of which looks the task up by id under the state lock.
 * Starting a worker gives it this store and the receiving end of a stop channel, while the sending
 * end goes back to the caller. At exit the senders found in the shared state are taken out and
 * signalled, then the workers are awaited up to a limit.
 */
#include "app_state/download_tasks.h"

#include <vector>

#include "app_state/app_state.h"
#include "app_state/application.h"
#include "downloads/download_worker.h"
#include "ffmpeg_args/tool_locations.h"
#include "runtime/select.h"

namespace mirava::app_state {

namespace asio = boost::asio;

namespace {

// Runs `edit` on the first task with `id` under the lock and saves the
// list, whether or not the task is still there.
template <class Edit>
asio::awaitable<void> edit_task(AppState& state, const std::string& id, Edit edit)
{
    // The lock is held across both the edit and the save, so the list handed to the save is the
    // one just edited, with no other change in between.
    auto inner = co_await state.lock();
    for (auto& task : inner->downloads) {
        if (task.id == id) {
            edit(task);
            break;
        }
    }
    (void)state.save_downloads(inner->downloads);
}

// These callbacks are coroutine lambdas, whose captures stay in the function object and not in the
// coroutine frame. The store must therefore stay alive until an awaited step has ended.
downloads::DownloadTaskStore shared_list_store(std::shared_ptr<Application> app, std::string id)
{
    // Each step keeps the application.
    downloads::DownloadTaskStore store;
    store.find = [app, id]() -> asio::awaitable<std::optional<models::DownloadTask>> {
        auto inner = co_await app->state().lock();
        for (const auto& task : inner->downloads)
            if (task.id == id)
                co_return task;
        co_return std::nullopt;
    };
    store.mark_downloading = [app, id]() -> asio::awaitable<void> {
        co_await edit_task(app->state(), id, [](models::DownloadTask& task) {
            task.status = models::DownloadStatus::downloading;
            task.message = task.stream_kind == models::StreamKind::live ? "Recording" : "Downloading";
        });
    };
    store.record_tick = [app, id](std::uint64_t size, std::string speed) -> asio::awaitable<void> {
        co_await edit_task(app->state(), id, [&](models::DownloadTask& task) {
            task.downloaded_size = size;
            task.speed = std::move(speed);
        });
    };
    // Progress and speed are reset in both cases. A partial file of 300 bytes leaves
    // downloaded_size at 300 and progress at 0; with no partial the size becomes 0 and output_path
    // keeps its earlier value.
    store.record_partial = [app, id](std::optional<downloads::PartialOutput> partial) -> asio::awaitable<void> {
        co_await edit_task(app->state(), id, [&](models::DownloadTask& task) {
            if (partial) {
                task.output_path = downloads::path_text(partial->path);
                task.downloaded_size = partial->size;
            } else {
                task.downloaded_size = 0;
            }
            task.progress = 0.0;
            task.speed.clear();
        });
    };
    store.finish = [app, id](models::DownloadStatus status, std::string message) -> asio::awaitable<void> {
        co_await app->state().finish_download(id, status, std::move(message));
    };
    store.complete = [app, id](std::uint64_t size) -> asio::awaitable<void> {
        co_await edit_task(app->state(), id, [&](models::DownloadTask& task) {
            task.status = models::DownloadStatus::completed;
            task.progress = 1.0;
            task.downloaded_size = size;
            task.speed.clear();
            task.message = "Saved";
        });
    };
    store.publish = [app]() -> asio::awaitable<void> { co_await emit_state(*app); };
    return store;
}

}  // namespace

std::optional<std::filesystem::path> find_ffmpeg(const Application& app)
{
    // An empty folder is passed on as no folder at all, not as an empty path.
    if (app.resource_dir().empty())
        return ffmpeg_args::locate_ffmpeg(std::optional<std::filesystem::path>());
    return ffmpeg_args::locate_ffmpeg(std::optional<std::filesystem::path>(app.resource_dir()));
}

Result<runtime::OneshotSender<bool>> spawn_download_task(std::shared_ptr<Application> app, std::string id)
{
    AppState& state = app->state();
    auto [sender, receiver] = runtime::make_oneshot<bool>(app->executor());
    // Required even when the download will take the curl path.
    auto ffmpeg = find_ffmpeg(*app);
    // Returning here comes before the spawn, so both ends of the stop channel are simply dropped
    // and the task's entry is left as it was.
    if (!ffmpeg)
        return Error("download.no_ffmpeg", std::string(ffmpeg_args::FFMPEG_NOT_FOUND));
    downloads::DownloadTools tools{app->executor(), app->children(), state.download_helpers(), app->log(),
                                   *ffmpeg, ffmpeg_args::locate_curl(), ffmpeg_args::DirectCdn{}};
    tools.fetch_environment = app->fetch_environment();
    auto store = shared_list_store(app, id);
    state.download_workers().spawn(app->executor(),
                                    downloads::run_download(std::move(tools), std::move(store), std::move(receiver)),
                                    "download worker");
    // A structured binding is not moved implicitly on return, so the move has to be spelled out.
    return std::move(sender);
}

asio::awaitable<void> stop_downloads_for_exit(AppState& state, std::chrono::milliseconds limit)
{
    // The senders are moved out under the lock and used after its release, because a worker that
    // stops needs the same lock to record its end in the list.
    std::vector<runtime::OneshotSender<bool>> senders;
    {
        auto inner = co_await state.lock();
        for (auto& [id, sender] : inner->download_stops)
            senders.push_back(std::move(sender));
        inner->download_stops.clear();
    }
    for (auto& sender : senders)
        sender.send(false);  // keep the partial output
    // Whichever comes first ends the wait: with a limit of 8 s, workers that finish after 2 s let
    // it return then, and one that hangs holds it for 8 s.
    co_await runtime::select(state.download_workers().wait(), runtime::deadline(limit));
}

}  // namespace mirava::app_state
