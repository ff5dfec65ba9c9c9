#include "app_state/app_state.h"

#include <sys/stat.h>

#include <cstdint>

#include <system_error>

#include "app_state/application.h"
#include "downloads/download_files.h"
#include "models/json.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "urls/normalize.h"

namespace mirava::app_state {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr const char* SETTINGS_FILE = "settings.json";
constexpr const char* DOWNLOADS_FILE = "downloads.json";
// Far more than any real list; a larger "state file" is not one of ours.
constexpr std::uint64_t MAX_STATE_FILE_BYTES = 64 * 1024 * 1024;

Status save_json_file(const fs::path& data_dir, const char* name, const std::string& text,
                      platform::FileFlusher* flusher)
{
    if (auto made = platform::create_folders(data_dir); !made)
        return made.error();
    return platform::write_file_atomically(data_dir / name, text, flusher);
}

// A file that exists but does not read by the rules is kept beside the new
// one, so one damaged byte never silently destroys the user's list.
void keep_unreadable_file(const fs::path& path)
{
    std::error_code ec;
    fs::path bad = path;
    bad += ".bad";
    fs::rename(path, bad, ec);
}

bool file_exists(const fs::path& path)
{
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

Result<fs::path> resolve_app_data_dir()
{
    auto local = platform::local_app_data_dir();
    auto roaming = platform::roaming_app_data_dir();
    if (!local || !roaming)
        return Error("folder.no_app_data", "Unable to locate an application data directory.");
    fs::path dir = *roaming / "Tellowmere" / "Mirava" / "data";
    if (auto made = platform::create_folders(dir); !made)
        return made.error();
    return dir;
}

Result<fs::path> resolve_download_dir()
{
    fs::path base;
    auto home = platform::home_dir();
    auto downloads = home ? platform::downloads_dir() : std::nullopt;
    if (downloads) {
        base = *downloads;
    } else {
        std::error_code ec;
        base = fs::current_path(ec);
        if (ec)
            return Error("folder.no_downloads", "Unable to locate a download directory.");
    }
    fs::path dir = base / "Mirava";
    if (auto made = platform::create_folders(dir); !made)
        return made.error();
    return dir;
}

models::AppSettings normalize_settings(models::AppSettings settings, const platform::IdSource& ids)
{
    if (is_blank(settings.device_name))
        settings.device_name = models::default_settings(ids).device_name;
    if (is_blank(settings.udn))
        settings.udn = models::default_settings(ids).udn;
    return settings;
}

namespace {

// Reads one data file; nullopt when it is missing or does not read by the
// rules (an unreadable file is kept as "<name>.bad").
template <class T, class Reader>
std::optional<T> read_data_file(const fs::path& path, Reader reader)
{
    if (!file_exists(path))
        return std::nullopt;
    // Only a regular file is read: a FIFO would hang start-up and a link
    // to a device could be read until memory runs out.
    auto bytes = platform::read_regular_file(path, MAX_STATE_FILE_BYTES);
    if (bytes) {
        auto value = reader(*bytes);
        if (value)
            return std::move(*value);
    }
    keep_unreadable_file(path);
    return std::nullopt;
}

models::AppSettings load_settings(const fs::path& data_dir, const platform::IdSource& ids)
{
    auto read = read_data_file<models::AppSettings>(data_dir / SETTINGS_FILE, models::read_settings_json);
    return normalize_settings(read ? std::move(*read) : models::default_settings(ids), ids);
}

}  // namespace

Status save_settings(const fs::path& data_dir, const models::AppSettings& settings, platform::FileFlusher* flusher)
{
    return save_json_file(data_dir, SETTINGS_FILE, models::write_settings_json(settings), flusher);
}

namespace {

// A task still active in the saved list belongs to a run that was killed.
// A temporary file that its tool finished (it ended by itself, the kill
// came before the file was moved) becomes the output, and the task is
// listed as saved. Any other is kept as a stop keeps it (large enough, as
// the partial file), so that what was written so far is listed and plays.
void recover_interrupted_output(models::DownloadTask& task)
{
    task.status = models::DownloadStatus::stopped;
    task.message = "Stopped after restart";
    task.speed.clear();
    if (task.output_path.empty())
        return;
    const fs::path output(task.output_path);
    auto temp = downloads::find_interrupted_temp(output);
    if (!temp)
        return;
    if (downloads::holds_finished_download(*temp)) {
        if (auto saved = downloads::finalize_download_file(*temp, output)) {
            task.status = models::DownloadStatus::completed;
            task.message = "Saved";
            task.downloaded_size = *saved;
            task.progress = 1.0;
            return;
        }
    }
    if (auto partial = downloads::keep_partial_output(*temp, output)) {
        task.output_path = downloads::path_text(partial->path);
        task.downloaded_size = partial->size;
        task.progress = 0.0;
    }
}

}  // namespace

models::DownloadTask restore_download_task(models::DownloadTask task)
{
    if (models::is_active(task.status))
        recover_interrupted_output(task);
    struct stat st{};
    if (task.output_path.empty() || ::stat(task.output_path.c_str(), &st) != 0) {
        task.downloaded_size = 0;
        if (task.status == models::DownloadStatus::completed) {
            task.status = models::DownloadStatus::failed;
            task.message = "Downloaded file is missing.";
        }
    }
    return task;
}

namespace {

std::vector<models::DownloadTask> load_downloads(const fs::path& data_dir)
{
    auto read = read_data_file<std::vector<models::DownloadTask>>(data_dir / DOWNLOADS_FILE,
                                                                  models::read_download_list_json);
    std::vector<models::DownloadTask> tasks;
    if (read)
        for (auto& task : *read)
            tasks.push_back(restore_download_task(std::move(task)));
    return tasks;
}

}  // namespace

Status save_downloads(const fs::path& data_dir, const std::vector<models::DownloadTask>& downloads,
                      platform::FileFlusher* flusher)
{
    return save_json_file(data_dir, DOWNLOADS_FILE, models::write_download_list_json(downloads), flusher);
}

Result<std::shared_ptr<AppState>> AppState::load(asio::any_io_executor executor, const FolderPolicy& folders,
                                                 runtime::Clock& clock, const platform::IdSource& ids)
{
    auto data_dir = folders.data_dir();
    if (!data_dir)
        return data_dir.error();
    auto download_dir = folders.download_dir();
    if (!download_dir)
        return download_dir.error();
    // A kill in the middle of a save leaves its temporary file behind.
    for (const char* name : {SETTINGS_FILE, DOWNLOADS_FILE})
        platform::remove_leftover_temporaries(*data_dir / name);
    AppStateInner inner;
    inner.settings = load_settings(*data_dir, ids);
    inner.downloads = load_downloads(*data_dir);
    if (auto saved = app_state::save_settings(*data_dir, inner.settings); !saved)
        return saved.error();
    if (auto saved = app_state::save_downloads(*data_dir, inner.downloads); !saved)
        return saved.error();
    return std::make_shared<AppState>(std::move(executor), std::move(*data_dir), std::move(*download_dir),
                                      std::move(inner), clock);
}

AppState::AppState(asio::any_io_executor executor, fs::path data_dir, fs::path download_dir, AppStateInner inner,
                   runtime::Clock& clock)
    : data_dir_(std::move(data_dir)),
      download_dir_(std::move(download_dir)),
      inner_(executor, std::move(inner)),
      executor_(std::move(executor)),
      clock_(clock)
{
}

Status AppState::save_settings(const models::AppSettings& settings)
{
    return app_state::save_settings(data_dir_, settings, &flusher_);
}

Status AppState::save_downloads(const std::vector<models::DownloadTask>& downloads)
{
    return app_state::save_downloads(data_dir_, downloads, &flusher_);
}

asio::awaitable<models::AppStateSnapshot> AppState::snapshot()
{
    auto inner = co_await lock();
    models::AppStateSnapshot s;
    s.settings = inner->settings;
    s.service = inner->service;
    s.received_items = inner->received_items;
    s.downloads = inner->downloads;
    s.download_directory = lossy_utf8(download_dir_.string());
    co_return s;
}

asio::awaitable<void> AppState::finish_download(std::string id, models::DownloadStatus status, std::string message)
{
    auto inner = co_await lock();
    inner->download_stops.erase(id);  // the waiting worker sees its channel closed
    for (auto& task : inner->downloads) {
        if (task.id != id)
            continue;
        task.status = status;
        task.speed.clear();
        task.message = std::move(message);
        if (status == models::DownloadStatus::completed)
            task.progress = 1.0;
        break;
    }
    (void)save_downloads(inner->downloads);
}

asio::awaitable<std::optional<models::CastMediaItem>> AppState::find_item_by_url(std::string url)
{
    const auto key = urls::normalize_url(url);
    auto inner = co_await lock();
    for (const auto& item : inner->received_items)
        if (urls::normalize_url(item.url) == key)
            co_return item;
    co_return std::nullopt;
}

asio::awaitable<std::optional<models::CastMediaItem>> AppState::update_stream_kind_for_url(
    std::string url, models::StreamKind kind, bool* changed)
{
    const auto key = urls::normalize_url(url);
    auto inner = co_await lock();
    std::optional<models::CastMediaItem> first;
    bool items_changed = false;
    for (auto& item : inner->received_items) {
        if (urls::normalize_url(item.url) != key)
            continue;
        items_changed = items_changed || item.stream_kind != kind;
        item.stream_kind = kind;
        if (!first)
            first = item;
    }
    bool downloads_changed = false;
    for (auto& task : inner->downloads) {
        if (!models::is_active(task.status) || urls::normalize_url(task.item.url) != key)
            continue;
        if (task.stream_kind == kind && task.item.stream_kind == kind)
            continue;
        task.stream_kind = kind;
        task.item.stream_kind = kind;
        downloads_changed = true;
        if (task.status == models::DownloadStatus::downloading)
            task.message = kind == models::StreamKind::live ? "Recording" : "Downloading";
    }
    if (downloads_changed)
        (void)save_downloads(inner->downloads);
    if (changed)
        *changed = items_changed || downloads_changed;
    co_return first;
}

namespace {

// The turn of the one sender of state events: however it ends (an abort at
// shutdown) without having been handed on or closed, a later request
// starts another.
struct SenderTurn {
    std::mutex& mutex;
    bool& sender_on;
    bool done = false;
    ~SenderTurn()
    {
        if (done)
            return;
        std::lock_guard lock(mutex);
        sender_on = false;
    }
};

}  // namespace

asio::awaitable<std::uint64_t> AppState::announce(const Application& app)
{
    std::uint64_t request = 0;
    bool at_once = false;
    {
        std::lock_guard lock(event_mutex_);
        request = ++events_asked_;
        if (event_sender_on_)
            co_return request;  // the running sender carries it
        event_sender_on_ = true;
        at_once = !last_state_event_ || clock_.now() >= *last_state_event_ + STATE_EVENT_FOLD_WINDOW;
    }
    if (at_once) {
        // At rest the event is out before the caller goes on, as an event
        // sent by the caller itself would be. It waits for no window, nor
        // for the requests made while it went out: a sender carries those
        // at the window's end.
        SenderTurn turn{event_mutex_, event_sender_on_};
        const bool more = co_await send_state_event(app.weak_from_this());
        turn.done = true;
        if (!more)
            co_return request;
    }
    // Spawned outside the mutex: the sender may start on this thread.
    event_sender_.spawn(executor_, send_state_events(shared_from_this(), app.weak_from_this()), "state events");
    co_return request;
}

void AppState::send_after_state(const Application& app, std::string_view event, std::string payload,
                                std::optional<std::uint64_t> after)
{
    std::lock_guard lock(event_mutex_);
    const std::uint64_t request = after.value_or(events_asked_);
    if (events_carried_ >= request && held_events_.empty()) {
        app.emit(event, std::move(payload));
        return;
    }
    held_events_.push_back(HeldEvent{request, std::string(event), std::move(payload)});
}

asio::awaitable<void> AppState::send_state_events(std::shared_ptr<AppState> self,
                                                  std::weak_ptr<const Application> app)
{
    SenderTurn turn{self->event_mutex_, self->event_sender_on_};
    for (;;) {
        std::optional<runtime::Clock::time_point> due;
        {
            std::lock_guard lock(event_mutex_);
            if (last_state_event_)
                due = *last_state_event_ + STATE_EVENT_FOLD_WINDOW;
        }
        if (due && clock_.now() < *due)
            co_await clock_.sleep_until(*due);
        if (!co_await send_state_event(app)) {
            turn.done = true;
            co_return;
        }
    }
}

asio::awaitable<bool> AppState::send_state_event(const std::weak_ptr<const Application>& app)
{
    std::uint64_t carrying = 0;
    {
        std::lock_guard lock(event_mutex_);
        carrying = events_asked_;
    }
    // Every request counted in `carrying` was made before this snapshot.
    std::string state = models::write_snapshot_json(co_await snapshot());
    const auto windows = app.lock();
    // The time is read before the event goes out: whoever has seen it
    // finds the sender's record made, once it has the mutex.
    std::lock_guard lock(event_mutex_);
    last_state_event_ = clock_.now();
    events_carried_ = carrying;
    if (windows)
        windows->emit("mirava-state", std::move(state));
    while (!held_events_.empty() && held_events_.front().after <= carrying) {
        if (windows)
            windows->emit(held_events_.front().name, std::move(held_events_.front().payload));
        held_events_.pop_front();
    }
    if (events_asked_ != events_carried_)
        co_return true;
    event_sender_on_ = false;
    co_return false;
}

asio::awaitable<void> emit_state(const Application& app) { co_await app.state().announce(app); }

}  // namespace mirava::app_state
