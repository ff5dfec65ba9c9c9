/*
 * Picks a source for a task's preview and has ffmpeg write one JPEG frame to a pipe.
 * preview_source chooses between file and URL, generate_thumbnail walks the seek points, and
 * attempt races one run_ffmpeg against the time limit. When a local file gives no frame at any
 * seek point, thumbnail_for_task starts a second round with the task's URL. Failures travel as
 * Result values, and the last message is kept for the caller.
 */
#include "thumbnails/thumbnails.h"

#include <csignal>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <sys/stat.h>

#include "base/text.h"
#include "models/url_rules.h"
#include "platform/files.h"
#include "runtime/select.h"
#include "urls/schemes.h"

namespace mirava::thumbnails {

namespace asio = boost::asio;

namespace {

constexpr std::array<std::string_view, 3> THUMBNAIL_SEEK_POINTS{"0.5", "0.1", "0"};
constexpr std::size_t THUMBNAIL_MAX_BYTES = 2097152;
// The host and query markers of one video service's preview and
// advertising playlists, which show nothing worth a thumbnail.
constexpr std::string_view PREVIEW_PLAYLIST_HOST = "iqiyi.com";
// These must be lower case, as must the host, because they are looked for in a lower-cased copy of
// the URL.
constexpr std::array<std::string_view, 5> PREVIEW_PLAYLIST_MARKERS{"previewtime=", "qd_index=prv", "previewtype=1",
                                                                    "ad265=", "preidall="};

}  // namespace

bool is_previewable_url(std::string_view url)
{
    const auto lower = ascii_lower(url);
    if (lower.find(PREVIEW_PLAYLIST_HOST) != std::string::npos && models::is_m3u8_url(lower))
        for (auto marker : PREVIEW_PLAYLIST_MARKERS)
            if (lower.find(marker) != std::string::npos)
                return false;
    return urls::is_http_url(url) || urls::is_file_url(url);
}

namespace {

bool is_regular_file(const std::string& path)
{
    // stat follows links, so a link to a regular file passes; a folder or a missing path does not.
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Result<PreviewSource> preview_source(const models::DownloadTask& task)
{
    // A task in another state goes to its URL even when part of its file is already on disk.
    const bool finished = task.status == models::DownloadStatus::completed ||
                          task.status == models::DownloadStatus::stopped;
    // The record alone is not enough: the file may have been moved or deleted since, and then the
    // URL takes over.
    if (finished && task.downloaded_size > 0 && !is_blank(task.output_path) && is_regular_file(task.output_path))
        return PreviewSource{PreviewSource::Kind::local, task.output_path, {}};
    if (is_previewable_url(task.item.url))
        return PreviewSource{PreviewSource::Kind::remote, {}, task.item.url};
    return Error("thumbnail.no_source", "The download does not have previewable media yet.");
}

std::vector<std::string> thumbnail_args(std::string_view seek, const ffmpeg_args::FfmpegInput& input)
{
    // ffmpeg applies options to the file named after them, so the input's own options must stand
    // before -i. With -ss there too, it seeks in the input instead of decoding and dropping
    // everything up to that point.
    std::vector<std::string> args{"-hide_banner", "-loglevel", "error", "-ss", std::string(seek)};
    args.insert(args.end(), input.options.begin(), input.options.end());
    // The -2 keeps the aspect ratio and rounds the height to an even number: 1920x1080 becomes
    // 320x180.
    args.insert(args.end(), {"-i", input.input, "-frames:v", "1", "-vf", "scale=320:-2", "-f", "image2pipe",
                             "-vcodec", "mjpeg", "pipe:1"});
    return args;
}

namespace {

struct RunOutput {
    platform::ExitStatus status;
    std::string bytes;  // at most THUMBNAIL_MAX_BYTES + 1: enough to see it was too large
};

asio::awaitable<Result<RunOutput>> run_ffmpeg(const ThumbnailTools& tools, std::vector<std::string> args)
{
    platform::SpawnOptions options{.program = tools.ffmpeg, .args = std::move(args)};
    options.stdout_mode = platform::Stdio::piped;
    options.environment = tools.fetch_environment;
    options.connect_only_to_loopback_port = outbound_proxy::loopback_proxy_port(tools.fetch_environment);
    // An abandoned run (the time limit) must not leave ffmpeg behind.
    options.kill_on_drop = true;
    // Nor may the program's death: a frame that is cut short is worth nothing.
    options.parent_death_signal = SIGKILL;
    auto child = platform::Child::spawn(tools.executor, tools.children, std::move(options));
    if (!child)
        co_return Error("thumbnail.start", os_error_text(child.error().value()));
    RunOutput out;
    // The output is read before the wait, since ffmpeg could block on a full pipe and never exit.
    out.bytes = co_await platform::read_to_end((*child)->stdout_pipe(), THUMBNAIL_MAX_BYTES + 1);
    out.status = co_await (*child)->wait();
    co_return out;
}

asio::awaitable<Result<std::string>> attempt(const ThumbnailTools& tools, const PreviewSource& source,
                                             std::string_view seek)
{
    // Stands as it is for a local file; for a remote source the path is empty and the prepared
    // input replaces it.
    ffmpeg_args::FfmpegInput input{source.path.string(), {}};
    if (source.kind == PreviewSource::Kind::remote)
        // asked anew for every seek point
        input = co_await ffmpeg_args::prepare_ffmpeg_input(tools.cdn, source.url, *tools.log);
    // The time limit counts from just before the start.
    auto raced = co_await runtime::select(run_ffmpeg(tools, thumbnail_args(seek, input)),
                                          runtime::deadline(tools.timeout));
    // Index 1 means the deadline came first; index 0 holds the run's own result, which is taken
    // out below.
    if (raced.index() == 1)
        co_return Error("thumbnail.timeout", "Thumbnail generation timed out.");
    auto run = std::get<0>(std::move(raced));
    if (!run)
        co_return run.error();
    // The exit status does not settle it: ffmpeg can end with success and no output when the seek
    // point lies past the last frame.
    if (!run->status.success() || run->bytes.empty())
        co_return Error("thumbnail.no_frame", fmt::format("ffmpeg could not read a preview frame at {}s.", seek));
    if (run->bytes.size() > THUMBNAIL_MAX_BYTES)
        co_return Error("thumbnail.too_large", "Thumbnail output was unexpectedly large.");
    co_return std::move(run->bytes);
}

}  // namespace

asio::awaitable<Result<std::string>> generate_thumbnail(const ThumbnailTools& tools, PreviewSource source)
{
    std::string last_error;
    // Stops at the first frame. The time limit holds for each run, so with the default 8000 ms
    // three seek points can take about 24 seconds, and twice that when the URL fallback follows.
    for (auto seek : THUMBNAIL_SEEK_POINTS) {
        auto jpeg = co_await attempt(tools, source, seek);
        if (jpeg)
            co_return std::move(*jpeg);
        last_error = jpeg.error().message;
    }
    // Gives the caller some text when the last error came with an empty message.
    if (last_error.empty())
        last_error = "Thumbnail generation failed.";
    co_return Error("thumbnail.failed", last_error);
}

namespace {

asio::awaitable<Result<std::string>> generate_remote_thumbnail(const ThumbnailTools& tools, std::string url)
{
    // A named source: g++ 12 destroys a temporary argument of a coroutine
    // call inside co_await twice.
    PreviewSource source{PreviewSource::Kind::remote, {}, std::move(url)};
    co_return co_await generate_thumbnail(tools, std::move(source));
}

}  // namespace

asio::awaitable<Result<std::string>> thumbnail_for_task(const ThumbnailTools& tools, models::DownloadTask task)
{
    auto source = preview_source(task);
    if (!source)
        co_return source.error();
    // A remote source has nothing further to fall back on, so its result is final.
    if (source->kind == PreviewSource::Kind::remote)
        co_return co_await generate_remote_thumbnail(tools, source->url);
    auto local = co_await generate_thumbnail(tools, *source);
    if (local)
        co_return local;
    // The source choice never tested the URL when it picked the file. An excluded one is not
    // tried, and the file's error is returned alone.
    if (!is_previewable_url(task.item.url))
        co_return local.error();
    auto remote = co_await generate_remote_thumbnail(tools, task.item.url);
    if (remote)
        co_return remote;
    // Both messages are joined, because the URL's error alone would hide why the file failed.
    co_return Error("thumbnail.failed", local.error().message + "; URL fallback failed: " + remote.error().message);
}

}  // namespace mirava::thumbnails
