/*
 * Takes a stream URL through folder, source lookup, loopback server and child processes, and hands
 * the session over once its playlist can be played. Each step adds something that a later failure
 * has to undo, so the error returns grow from a plain message to removing the folder and then to
 * ending the processes. The stop sender, the pipeline and the folder travel together in the
 * session, whose new holder must end it. Every way of ending a session removes the folder last.
 */
#include "transmux/stream_session.h"

// g++ 12 reports a false mismatched new/delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "ffmpeg_args/tool_locations.h"
#include "base/text.h"
#include "models/url_rules.h"
#include "platform/folder_watch.h"
#include "platform/uuid.h"
#include "runtime/select.h"
#include "transmux/session_folder.h"

namespace mirava::transmux {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds READINESS_INTERVAL{250};

Error start_error(std::string text) { return make_error("stream_playback.start", std::move(text)); }

// Null is accepted because a session without a direct source has no curl. Waiting after the kill
// ensures the process has gone before the caller moves on.
asio::awaitable<void> kill_and_wait(std::unique_ptr<platform::Child>& child)
{
    if (!child)
        co_return;
    child->kill();
    co_await child->wait();
}

// Clean-up after the server and the pipeline were started.
asio::awaitable<void> clean_up_running(TransmuxSession& session)
{
    // ffmpeg must be gone before the folder is removed, or it could still write segments there.
    // The session is only borrowed, since the caller reads the refusal answer from its pipeline
    // afterwards.
    co_await kill_and_wait(session.pipeline.ffmpeg);
    co_await kill_and_wait(session.pipeline.curl);
    session.pipeline.copy_task.abort();
    session.stop.send(true);
    remove_session_folder(session.folder);
}

// Whether ffmpeg, which has exited, wrote that the proxy refused a request
// that leads here; its standard error ends with it, and is given a moment
// to be read to its end.
asio::awaitable<bool> local_host_refused(TransmuxPipeline& pipeline, runtime::Clock& clock)
{
    constexpr std::chrono::seconds STDERR_END_LIMIT{2};
    // Index 0 is the answer from the task reading standard error; the other is the two-second
    // limit. A receiver that ends without a value also counts as no refusal.
    auto outcome = co_await runtime::select(pipeline.local_host_refused.recv(), clock.sleep_for(STDERR_END_LIMIT));
    if (outcome.index() != 0)
        co_return false;
    const auto refused = std::get<0>(outcome);
    co_return refused.value_or(false);
}

enum class Readiness { ready, exited, timed_out };

struct ReadinessResult {
    Readiness readiness = Readiness::timed_out;
    platform::ExitStatus status;
};

// Polls every 250 ms, at most 60 times, the first time at once; a change
// in the folder wakes the poll early so that a ready playlist is seen the
// moment ffmpeg has written it.
asio::awaitable<ReadinessResult> wait_until_ready(platform::Child& ffmpeg, const fs::path& folder, int attempts,
                                                  runtime::Clock& clock)
{
    const fs::path playlist = folder / PLAYLIST_NAME;
    platform::FolderWatch watch(co_await asio::this_coro::executor, folder);
    // Deadlines are counted from this one start, so slow checks and early wakes do not add up:
    // attempt 0 waits until 250 ms, attempt 3 until 1000 ms, and 60 attempts end at 15 s.
    const auto start = clock.now();
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (playlist_ready(playlist))
            co_return ReadinessResult{Readiness::ready, {}};
        // ffmpeg may finish a short source between the check above and this one, so a successful
        // exit gets a second look at the playlist before it counts as ended too early.
        if (auto status = ffmpeg.try_wait()) {
            if (status->success() && playlist_ready(playlist))
                co_return ReadinessResult{Readiness::ready, {}};
            co_return ReadinessResult{Readiness::exited, *status};
        }
        const auto next = start + READINESS_INTERVAL * (attempt + 1);
        // A folder change does not use up an attempt: an unready playlist leads back to waiting
        // for the same deadline. An exit of ffmpeg is noticed at the next poll, not here.
        for (;;) {
            auto woke = co_await runtime::select(watch.wait_change(std::chrono::steady_clock::time_point::max()),
                                                 clock.sleep_until(next));
            if (woke.index() != 0)
                break;
            if (playlist_ready(playlist))
                co_return ReadinessResult{Readiness::ready, {}};
        }
    }
    co_return ReadinessResult{Readiness::timed_out, {}};
}

}  // namespace

asio::awaitable<Result<StartedStreamSession>> start_stream_session(const SessionContext& context,
                                                                   const StreamStartOptions& options, std::string url,
                                                                   models::StreamKind stream_kind)
{
    if (!models::is_flv_url(url) && !models::is_m3u8_url(url))
        co_return start_error(std::string(UNSUPPORTED_STREAM_SOURCE));
    auto ffmpeg = ffmpeg_args::locate_ffmpeg(options.resource_dir);
    if (!ffmpeg)
        co_return start_error(std::string(ffmpeg_args::FFMPEG_NOT_FOUND));
    const std::string id = options.session_ids();
    auto folder = options.make_folder ? options.make_folder(id) : create_session_folder(id);
    if (!folder)
        co_return start_error(folder.error().message);
    const PlaybackMode mode = playback_mode_for(url, stream_kind);

    // From here on the folder exists, so each error return has to remove it first.
    auto input_location = media_input_location(url);
    if (!input_location) {
        remove_session_folder(*folder);
        co_return start_error(input_location.error().message);
    }
    auto direct = co_await options.cdn.resolve_direct_source(*input_location);
    // With a direct source curl's bytes arrive on standard input, where no file name hints at the
    // format, so FLV is named outright. Otherwise this value is replaced.
    ffmpeg_args::FfmpegInput input{"pipe:0", {"-f", "flv"}};
    if (!direct)
        input = co_await ffmpeg_args::prepare_ffmpeg_input(options.cdn, *input_location, *context.log);
    const bool is_flv = models::is_flv_url(*input_location);

    auto listener = loopback_http::bind_loopback_listener(context.executor);
    if (!listener) {
        remove_session_folder(*folder);
        co_return start_error(listener.error().message);
    }
    auto [stop, stop_receiver] = runtime::make_oneshot<bool>(context.executor);
    auto requested = std::make_shared<std::atomic<bool>>(false);
    context.tasks->spawn(context.executor,
                         serve_hls_session(std::move(listener->acceptor), *folder, std::move(stop_receiver),
                                           context.tasks, options.server_limits, requested),
                         "hls server");
    const std::string playback_url = fmt::format("http://127.0.0.1:{}/stream.m3u8", listener->port);

    context.log->append(fmt::format("stream playback ffmpeg start input={} mode={} directory={}",
                                    url_for_log(input.input), playback_mode_text(mode), lossy_utf8(folder->string())));
    auto pipeline = spawn_transmux_pipeline(context, std::move(*ffmpeg), input, std::move(direct), *folder, mode, is_flv);
    // No session holds the stop sender yet, so the inner block destroys it before the folder is
    // removed.
    if (!pipeline) {
        { loopback_http::StopSender dropped = std::move(stop); }
        remove_session_folder(*folder);
        co_return start_error(pipeline.error().message);
    }

    TransmuxSession session{std::move(*pipeline), *folder, std::move(stop), std::move(requested)};
    ReadinessResult ready;
    // A catch block cannot use co_await, so the handler ends the session with the variant that
    // does not wait, then passes the exception on.
    try {
        ready = co_await wait_until_ready(*session.pipeline.ffmpeg, session.folder, options.readiness_attempts,
                                        *options.clock);
    } catch (...) {
        // An aborted start (its task was cancelled) leaves nothing either.
        end_stream_session_now(session);
        throw;
    }
    if (ready.readiness != Readiness::ready) {
        co_await clean_up_running(session);
        if (ready.readiness == Readiness::exited) {
            // The answer can still arrive after the clean-up, because the task reading ffmpeg's
            // standard error is separate from the copy task that was aborted.
            if (co_await local_host_refused(session.pipeline, *options.clock))
                co_return start_error(std::string(SOURCE_LEADS_HERE));
            co_return start_error(std::string(PIPELINE_EXITED_EARLY) + platform::exit_code_text(ready.status));
        }
        co_return start_error(std::string(PREPARE_TIMED_OUT));
    }
    co_return StartedStreamSession{models::PreparedStream{id, playback_url}, std::move(session)};
}

// Taking the session by value keeps it alive in the coroutine across both waits, whatever the
// caller does with its table.
asio::awaitable<void> end_stream_session(TransmuxSession session)
{
    session.stop.send(true);
    session.pipeline.copy_task.abort();
    co_await kill_and_wait(session.pipeline.curl);
    co_await kill_and_wait(session.pipeline.ffmpeg);
    remove_session_folder(session.folder);
}

void end_stream_session_now(TransmuxSession& session)
{
    session.stop.send(true);
    session.pipeline.copy_task.abort();
    if (session.pipeline.curl)
        session.pipeline.curl->kill();
    if (session.pipeline.ffmpeg)
        session.pipeline.ffmpeg->kill();
    remove_session_folder(session.folder);
}

}  // namespace mirava::transmux
