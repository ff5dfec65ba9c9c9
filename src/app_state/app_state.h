#pragma once
// The one shared application state: settings, receiver status, received
// media, downloads, the running receiver and the stop signals of running
// downloads, all behind one asynchronous lock.
//
// The lock rule: take the lock, change the state, save the file it belongs
// to while still holding it, release it, and only then call emit_state() or
// snapshot() (both take the lock themselves).
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "models/media_rules.h"
#include "models/records.h"
#include "runtime/async_mutex.h"
#include "runtime/oneshot.h"
#include "base/result.h"
#include "runtime/task_group.h"
#include "dlna/receiver_service.h"

namespace mirava::app_state {

class Application;
struct FolderPolicy;

struct AppStateInner {
    models::AppSettings settings;
    models::ServiceStatus service;  // not running, "Starting"
    std::vector<models::CastMediaItem> received_items;
    std::vector<models::DownloadTask> downloads;
    std::shared_ptr<dlna::ReceiverHandle> receiver;
    std::optional<models::LastRemotePlay> last_remote_play;
    // true: stop and delete the files; false or a dropped sender: stop and
    // keep the partial output.
    std::map<std::string, runtime::OneshotSender<bool>> download_stops;
};

// State events asked for within this long of the first of them go out as
// one event that carries the state as it stands at its end.
inline constexpr std::chrono::milliseconds STATE_EVENT_FOLD_WINDOW{50};

class AppState {
public:
    using Inner = runtime::Locked<AppStateInner>;

    // Resolves both folders, loads and restores both files and writes them
    // back. The error message is the text that ends start-up.
    static Result<std::shared_ptr<AppState>> load(boost::asio::any_io_executor executor,
                                                  const FolderPolicy& folders);

    AppState(boost::asio::any_io_executor executor, std::filesystem::path data_dir,
             std::filesystem::path download_dir, AppStateInner inner);

    const std::filesystem::path& data_dir() const { return data_dir_; }
    const std::filesystem::path& download_dir() const { return download_dir_; }

    // The state lock.
    boost::asio::awaitable<Inner::Access> lock() { return inner_.lock(); }

    boost::asio::awaitable<models::AppStateSnapshot> snapshot();
    boost::asio::awaitable<void> finish_download(std::string id, models::DownloadStatus status, std::string message);
    boost::asio::awaitable<std::optional<models::CastMediaItem>> find_item_by_url(std::string url);
    boost::asio::awaitable<std::optional<models::CastMediaItem>> update_stream_kind_for_url(
        std::string url, models::StreamKind kind);

    // Sends "mirava-state" to the application's windows (see emit_state).
    boost::asio::awaitable<void> announce(const Application& app);

    // The download workers; at exit they are stopped and awaited.
    runtime::TaskGroup& download_workers() { return download_workers_; }
    // Their error-output readers and the folder openers' reapers.
    runtime::TaskGroup& download_helpers() { return download_helpers_; }

private:
    std::filesystem::path data_dir_;
    std::filesystem::path download_dir_;
    Inner inner_;
    // State events: one sender at a time; `asked` counts the requests,
    // `carried` those whose state an event sent so far has carried.
    runtime::AsyncMutex event_turn_;
    std::mutex event_mutex_;
    std::uint64_t events_asked_ = 0;
    std::uint64_t events_carried_ = 0;
    std::optional<std::chrono::steady_clock::time_point> event_due_;
    runtime::TaskGroup download_workers_;
    runtime::TaskGroup download_helpers_;
};

// Takes a snapshot of the application's state and sends it to every window
// as "mirava-state"; emit errors are ignored. The caller must not hold the
// lock. Requests within STATE_EVENT_FOLD_WINDOW are folded: each returns
// once an event whose snapshot was taken after the request has gone out, so
// what a caller sends next still comes after the state it announced.
boost::asio::awaitable<void> emit_state(const Application& app);

// The folders and files.
Result<std::filesystem::path> resolve_app_data_dir();
Result<std::filesystem::path> resolve_download_dir();

// Where the application keeps its files. The defaults are the user's own
// folders; tests point each into a folder of their own.
struct FolderPolicy {
    // settings.json and downloads.json (made when missing); its error ends
    // start-up.
    std::function<Result<std::filesystem::path>()> data_dir = resolve_app_data_dir;
    // The downloads folder (made when missing), asked for again at each
    // download and each opening of the folder.
    std::function<Result<std::filesystem::path>()> download_dir = resolve_download_dir;
    // The private base of the stream sessions' folders and the root it is
    // made in (see transmux/session_folder.h); empty: the user's own base.
    std::filesystem::path session_base;
    std::filesystem::path session_root;
};

models::AppSettings normalize_settings(models::AppSettings settings);
Status save_settings(const std::filesystem::path& data_dir, const models::AppSettings& settings);
models::DownloadTask restore_download_task(models::DownloadTask task);
Status save_downloads(const std::filesystem::path& data_dir, const std::vector<models::DownloadTask>& downloads);

}  // namespace mirava::app_state
