// Runs in the client namespace of direct_cdn_test.sh:
//   direct_cdn_download RESOLVER_BASE FLV_URL OUTPUT_FOLDER
// downloads the FLV URL with the download worker, which finds its direct
// source through the fake resolvers and fetches it with curl. Prints the
// worker's log lines and its ending; exit 0 when the task was saved.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "downloads/download_worker.h"
#include "ffmpeg_args/tool_locations.h"
#include "models/media_rules.h"
#include "runtime/runtime.h"

using namespace mirava;
namespace asio = boost::asio;

// Exits with 2 on wrong arguments and 1 when ffmpeg is not found or the download does not
// complete.
int main(int argc, char** argv)
{
    if (argc != 4) {
        fmt::print(stderr, "usage: direct_cdn_download RESOLVER_BASE FLV_URL OUTPUT_FOLDER\n");
        return 2;
    }
    const std::string resolver = argv[1];
    auto task = models::new_download_task(models::CastMediaItem{.id = "i", .url = argv[2], .title = "room"},
                                          (std::filesystem::path(argv[3]) / "room.flv").string(),
                                          platform::random_uuids(), platform::system_wall_clock());
    // Declared ahead of the objects that use its executor, so it is destroyed after them.
    runtime::Runtime rt(2);
    auto children = std::make_shared<platform::ChildRegistry>();
    runtime::TaskGroup readers;
    auto log = runtime::DiagnosticsLog::memory();
    ffmpeg_args::DirectCdnConfig config;
    // Plain concatenation leaves the {} after "name=" in each template, to be filled in for a
    // lookup.
    config.doh_query_templates = {resolver + "/resolve?name={}&type=A", resolver + "/dns-query?name={}&type=A"};
    auto ffmpeg = ffmpeg_args::locate_ffmpeg(std::nullopt);
    if (!ffmpeg)
        return 1;
    downloads::DownloadTools tools{rt.executor(), children, readers, *log, *ffmpeg, ffmpeg_args::locate_curl(),
                                   ffmpeg_args::DirectCdn(config)};

    std::string ending;
    // The callbacks keep no task list: find hands back a copy of the one task, the progress
    // callbacks do nothing, and finish and complete record the ending. They capture locals of main
    // by reference, which holds because main blocks until the worker has ended.
    downloads::DownloadTaskStore store;
    store.find = [&]() -> asio::awaitable<std::optional<models::DownloadTask>> { co_return task; };
    store.mark_downloading = []() -> asio::awaitable<void> { co_return; };
    store.record_tick = [](std::uint64_t, std::string) -> asio::awaitable<void> { co_return; };
    store.record_partial = [](std::optional<downloads::PartialOutput>) -> asio::awaitable<void> { co_return; };
    store.finish = [&](models::DownloadStatus status, std::string message) -> asio::awaitable<void> {
        ending = fmt::format("{} {}", models::download_status_json_text(status), message);
        co_return;
    };
    store.complete = [&](std::uint64_t size) -> asio::awaitable<void> {
        ending = fmt::format("completed {}", size);
        co_return;
    };
    store.publish = []() -> asio::awaitable<void> { co_return; };

    // The receiving end moves into the worker; tx stays in scope until main returns and no value
    // is sent through it.
    auto [tx, rx] = runtime::make_oneshot<bool>(rt.executor());
    // get() blocks the main thread while the runtime's threads run the worker, and rethrows an
    // exception that leaves the coroutine.
    asio::co_spawn(rt.executor(), downloads::run_download(tools, store, std::move(rx)), asio::use_future).get();
    // Waiting for the reader group first means none of its tasks is still running when the log
    // lines are read.
    asio::co_spawn(rt.executor(), readers.wait(), asio::use_future).get();
    for (const auto& line : log->lines())
        fmt::print("log {}\n", line);
    fmt::print("ending {}\n", ending);
    // An ending that was not set stays empty and so also counts as a failure.
    return ending.starts_with("completed ") ? 0 : 1;
}
