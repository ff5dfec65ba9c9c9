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
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/media_rules.h"
#include "models/records.h"
#include "platform/files.h"
#include "runtime/async_mutex.h"
#include "runtime/clock.h"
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

// A state event asked for when none has gone out for this long goes out at
// once; those asked for sooner go out as one event at the end of this long
// after the last one, carrying the state as it stands then.
inline constexpr std::chrono::milliseconds STATE_EVENT_FOLD_WINDOW{50};

class AppState : public std::enable_shared_from_this<AppState> {
public:
    using Inner = runtime::Locked<AppStateInner>;

    // Resolves both folders, loads and restores both files and writes them
    // back. The error message is the text that ends start-up.
    // `clock` times the state events' fold and outlives the state; `ids`
    // name a device whose settings hold no name or udn.
    static Result<std::shared_ptr<AppState>> load(boost::asio::any_io_executor executor,
                                                  const FolderPolicy& folders, runtime::Clock& clock,
                                                  const platform::IdSource& ids);

    AppState(boost::asio::any_io_executor executor, std::filesystem::path data_dir,
             std::filesystem::path download_dir, AppStateInner inner,
             runtime::Clock& clock = runtime::steady_clock());

    const std::filesystem::path& data_dir() const { return data_dir_; }
    const std::filesystem::path& download_dir() const { return download_dir_; }

    // The state lock.
    boost::asio::awaitable<Inner::Access> lock() { return inner_.lock(); }

    // Save the record or the list (under the lock) without waiting for the
    // disk: the file is replaced whole at once and flushed to the disk by a
    // thread of the state's own (platform::FileFlusher).
    Status save_settings(const models::AppSettings& settings);
    Status save_downloads(const std::vector<models::DownloadTask>& downloads);

    boost::asio::awaitable<models::AppStateSnapshot> snapshot();
    boost::asio::awaitable<void> finish_download(std::string id, models::DownloadStatus status, std::string message);
    boost::asio::awaitable<std::optional<models::CastMediaItem>> find_item_by_url(std::string url);
    // Gives the first item with the URL's key as it now stands; `changed`,
    // when given, tells whether an item or an active download had another
    // kind before.
    boost::asio::awaitable<std::optional<models::CastMediaItem>> update_stream_kind_for_url(
        std::string url, models::StreamKind kind, bool* changed = nullptr);

    // Asks for a "mirava-state" to the application's windows (see
    // emit_state) and gives the request's number.
    boost::asio::awaitable<std::uint64_t> announce(const Application& app);
    // Sends an event to the windows once the state event that carries
    // request `after` (by default every request made so far) has gone out:
    // at once when it has, else right after it. Never waits.
    void send_after_state(const Application& app, std::string_view event, std::string payload,
                          std::optional<std::uint64_t> after = std::nullopt);
    // Ends the state events' sender (at shutdown); what it holds is dropped.
    void stop_events() { event_sender_.abort_all(); }

    // The download workers; at exit they are stopped and awaited.
    runtime::TaskGroup& download_workers() { return download_workers_; }
    // Their error-output readers and the folder openers' reapers.
    runtime::TaskGroup& download_helpers() { return download_helpers_; }

private:
    platform::FileFlusher flusher_;  // first: the last to go, after every save
    std::filesystem::path data_dir_;
    std::filesystem::path download_dir_;
    Inner inner_;

    struct HeldEvent {
        std::uint64_t after;  // the state request it follows
        std::string name;
        std::string payload;
    };
    boost::asio::awaitable<void> send_state_events(std::shared_ptr<AppState> self,
                                                   std::weak_ptr<const Application> app);
    // One state event carrying every request made so far, then the events
    // held for it; false, with the sender's turn ended, when no request came
    // meanwhile.
    boost::asio::awaitable<bool> send_state_event(const std::weak_ptr<const Application>& app);

    // State events: `asked` counts the requests, `carried` those whose state
    // an event sent so far has carried; at most one sender runs, and the
    // events that must follow a state event not yet sent wait in `held`, in
    // the order they were sent. Events go out under the mutex, so that none
    // overtakes another.
    boost::asio::any_io_executor executor_;
    runtime::Clock& clock_;
    std::mutex event_mutex_;
    std::uint64_t events_asked_ = 0;
    std::uint64_t events_carried_ = 0;
    bool event_sender_on_ = false;
    std::optional<runtime::Clock::time_point> last_state_event_;
    std::deque<HeldEvent> held_events_;
    runtime::TaskGroup event_sender_;
    runtime::TaskGroup download_workers_;
    runtime::TaskGroup download_helpers_;
};

// Sends every window "mirava-state" with a snapshot of the application's
// state taken after the call; emit errors are ignored. The caller must not
// hold the lock. When no state event has gone out for the fold window the
// event goes out before the call returns; otherwise the call returns at
// once and one event at the window's end carries every request made in it.
// An event that must come after the state announced goes through
// AppState::send_after_state.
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

models::AppSettings normalize_settings(models::AppSettings settings, const platform::IdSource& ids);
// Without a flusher the file is synced before it replaces the old one.
Status save_settings(const std::filesystem::path& data_dir, const models::AppSettings& settings,
                     platform::FileFlusher* flusher = nullptr);
models::DownloadTask restore_download_task(models::DownloadTask task);
Status save_downloads(const std::filesystem::path& data_dir, const std::vector<models::DownloadTask>& downloads,
                      platform::FileFlusher* flusher = nullptr);

}  // namespace mirava::app_state
