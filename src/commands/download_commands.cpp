// The download rows. Each takes the state lock only for short edits; no
// probe, file search, process start or stop signal happens under it.
#include "commands/download_commands.h"

#include <boost/asio/awaitable.hpp>

#include "app_state/app_state.h"
#include "app_state/application.h"
#include "app_state/download_tasks.h"
#include "commands/command_table.h"
#include "downloads/download_files.h"
#include "ffmpeg_args/tool_locations.h"
#include "models/json.h"
#include "models/media_rules.h"
#include "models/url_rules.h"
#include "stream_analyzer/stream_kind.h"
#include "thumbnails/thumbnails.h"
#include "urls/normalize.h"
#include "urls/schemes.h"

namespace mirava::commands {

namespace asio = boost::asio;

namespace {

// Reads the snapshot only after the announcement, so the reply may already include changes made by
// others in between. Call it without holding the state lock.
asio::awaitable<CommandReply> announce_and_reply(const app_state::Application& app)
{
    co_await app_state::emit_state(app);
    co_return models::write_snapshot_json(co_await app.state().snapshot());
}

// A copy of the record with that id in one of the state's lists.
template <class Record>
asio::awaitable<std::optional<Record>> find_by_id(app_state::AppState& state,
                                                  std::vector<Record> app_state::AppStateInner::*list,
                                                  const std::string& id)
{
    // The record is returned as a copy because the lock ends with this coroutine; a pointer into
    // the list could dangle once another command edits it.
    auto inner = co_await state.lock();
    for (const auto& record : (*inner).*list)
        if (record.id == id)
            co_return record;
    co_return std::nullopt;
}

// HLS and plain http(s) media are probed once more before a download; FLV
// over http, files and other schemes keep their kind.
bool wants_probe(const std::string& url)
{
    // The playlist test comes first and stands alone, so a URL that is_m3u8_url accepts is probed
    // whatever is_http_url says about it.
    return models::is_m3u8_url(url) || (urls::is_http_url(url) && !models::is_flv_url(url));
}

// Only a snapshot of the answer: the lock is gone when the caller reads it, so a true result saves
// work early, but insert_task must check again.
asio::awaitable<bool> has_active_download(app_state::AppState& state, const std::string& key)
{
    auto inner = co_await state.lock();
    co_return models::has_active_download_for_url(inner->downloads, key);
}

// Lists the new task unless another start of the same URL got there
// first. A list that cannot be saved takes the task out again: a task left
// pending without a worker would block every later start of its URL.
asio::awaitable<Result<bool>> insert_task(app_state::AppState& state, const models::DownloadTask& task,
                                          const std::string& key)
{
    // One lock covers the check, the insertion and the save. Of two starts with the same key, the
    // second finds the first one's task and gets false. False thus means a duplicate, and an error
    // means that the save failed.
    auto inner = co_await state.lock();
    if (models::has_active_download_for_url(inner->downloads, key))
        co_return false;
    inner->downloads.insert(inner->downloads.begin(), task);
    if (auto saved = state.save_downloads(inner->downloads); !saved) {
        models::remove_download_task(inner->downloads, task.id);
        co_return saved.error();
    }
    co_return true;
}

asio::awaitable<CommandReply> start_download(CommandArgs& args)
{
    MIRAVA_TRY_ARG(item_id, args.text("itemId"));
    const auto& app = args.app();
    app_state::AppState& state = app->state();

    // item is a private copy, so the probe below can take its time without the lock.
    auto item = co_await find_by_id(state, &app_state::AppStateInner::received_items, item_id);
    if (!item)
        co_return Error("download.no_item", "Media item was not found.");
    if (wants_probe(item->url)) {
        auto kind = co_await stream_analyzer::detect_stream_kind(item->url);
        // If the state returns no updated record, the earlier copy is used as it was.
        if (auto updated = co_await state.update_stream_kind_for_url(item->url, kind))
            item = std::move(updated);
    }
    // Has to be computed before item is moved into the new task. Both duplicate checks use this
    // same key.
    const auto key = urls::normalize_url(item->url);
    // A download already active for this URL is not an error: the page gets the current state, and
    // no folder lookup or new task is needed.
    if (co_await has_active_download(state, key))
        co_return co_await announce_and_reply(*app);

    auto folder = app->folders().download_dir();
    if (!folder)
        co_return folder.error();
    auto task = downloads::create_download_task(std::move(*item), *folder, app->ids(), app->wall_clock());

    auto inserted = co_await insert_task(state, task, key);
    if (!inserted)
        co_return inserted.error();
    if (!*inserted)
        co_return co_await announce_and_reply(*app);

    // The worker is started only after the task is listed and saved, as it is given just the
    // task's id.
    auto stop = app_state::spawn_download_task(app, task.id);
    if (stop) {
        auto inner = co_await state.lock();
        // Kept under the task's id so that a later stop_download or remove_download can reach the
        // worker.
        inner->download_stops[task.id] = std::move(*stop);
    } else {
        // No worker exists, so the task is closed as failed here; left pending, it would block
        // later starts of the same URL. The page sees the failure in the state and not as a
        // rejected call.
        co_await state.finish_download(task.id, models::DownloadStatus::failed, stop.error().message);
    }
    co_return co_await announce_and_reply(*app);
}

// Call with the state lock held. The sender is taken out of the map, so just one caller can get
// it; a second stop for the same id finds nothing.
std::optional<runtime::OneshotSender<bool>> take_stop_sender(app_state::AppStateInner& inner, const std::string& id)
{
    auto it = inner.download_stops.find(id);
    if (it == inner.download_stops.end())
        return std::nullopt;
    auto sender = std::move(it->second);
    inner.download_stops.erase(it);
    return std::move(sender);
}

asio::awaitable<CommandReply> stop_download(CommandArgs& args)
{
    MIRAVA_TRY_ARG(id, args.text("id"));
    const auto& app = args.app();
    app_state::AppState& state = app->state();
    std::optional<runtime::OneshotSender<bool>> sender;
    {
        auto inner = co_await state.lock();
        // Only moved out under the lock; the signal itself is sent after the block.
        sender = take_stop_sender(*inner, id);
    }
    // The value sent is the delete flag that remove_download also uses, so false keeps the output.
    // The worker is not waited for, and the reply may still show the task as running. Without a
    // sender, the state is updated here instead.
    if (sender)
        sender->send(false);  // a worker that has ended is not there to hear it
    else
        co_await state.finish_download(id, models::DownloadStatus::stopped, "Not running");
    co_return co_await announce_and_reply(*app);
}

asio::awaitable<CommandReply> remove_download(CommandArgs& args)
{
    MIRAVA_TRY_ARG(id, args.text("id"));
    MIRAVA_TRY_ARG(delete_file, args.boolean("deleteFile"));
    const auto& app = args.app();
    app_state::AppState& state = app->state();
    std::optional<runtime::OneshotSender<bool>> sender;
    std::optional<std::string> output_path;
    {
        auto inner = co_await state.lock();
        sender = take_stop_sender(*inner, id);
        // The path must be copied before the task leaves the list. An unknown id leaves it empty,
        // and no file is deleted below.
        for (const auto& task : inner->downloads) {
            if (task.id == id) {
                output_path = task.output_path;
                break;
            }
        }
        models::remove_download_task(inner->downloads, id);
        if (auto saved = state.save_downloads(inner->downloads); !saved)
            co_return saved.error();  // the sender drops unsent: the worker keeps its partial output
    }
    if (sender)
        sender->send(delete_file);
    // Also covers a task without a stop sender, which has no worker to receive the flag.
    if (delete_file && output_path)
        if (auto deleted = downloads::delete_download_output(*output_path); !deleted)
            co_return deleted.error();
    co_return co_await announce_and_reply(*app);
}

asio::awaitable<CommandReply> open_download_directory(CommandArgs& args)
{
    const auto& app = args.app();
    auto folder = app->folders().download_dir();
    if (!folder)
        co_return folder.error();
    if (auto opened = downloads::open_folder_in_file_manager(app->executor(), app->children(),
                                                             app->state().download_helpers(), *folder);
        !opened)
        co_return opened.error();
    // Replies are JSON text, so a command with nothing to return answers with the literal null.
    co_return std::string("null");
}

std::string bytes_json(const std::string& bytes)
{
    std::string out = "[";
    // Room for the longest case: three digits and a comma per byte, plus the brackets. Bytes FF D8
    // reserve 10 and give "[255,216]", which is 9 long.
    out.reserve(bytes.size() * 4 + 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i)
            out.push_back(',');
        // Without the cast a signed char would print FF as -1.
        out += std::to_string(static_cast<unsigned char>(bytes[i]));
    }
    out.push_back(']');
    return out;
}

asio::awaitable<CommandReply> download_thumbnail(CommandArgs& args)
{
    MIRAVA_TRY_ARG(id, args.text("id"));
    const auto& app = args.app();
    // Works on a copy of the task, so the state is not locked while the thumbnail is made.
    auto task = co_await find_by_id(app->state(), &app_state::AppStateInner::downloads, id);
    if (!task)
        co_return Error("thumbnail.no_task", "Download item was not found.");
    auto ffmpeg = app_state::find_ffmpeg(*app);
    if (!ffmpeg)
        co_return Error("thumbnail.no_ffmpeg", std::string(ffmpeg_args::FFMPEG_NOT_FOUND));
    thumbnails::ThumbnailTools tools{app->executor(), app->children(), *ffmpeg, ffmpeg_args::DirectCdn{},
                                     thumbnails::THUMBNAIL_TIMEOUT, &app->log(), app->fetch_environment()};
    // An error from the thumbnail becomes the rejection; otherwise bytes_json writes the image as
    // an array of numbers. tools lives in this frame and so lasts through the await.
    co_return reply_from(co_await thumbnails::thumbnail_for_task(tools, std::move(*task)), bytes_json);
}

}  // namespace

void register_download_commands(CommandTable& table)
{
    // Each handler is a coroutine and is added as a task, so invoke returns before the reply is
    // sent.
    table.add_task("start_download", start_download);
    table.add_task("stop_download", stop_download);
    table.add_task("remove_download", remove_download);
    table.add_task("open_download_directory", open_download_directory);
    table.add_task("download_thumbnail", download_thumbnail);
}

}  // namespace mirava::commands
