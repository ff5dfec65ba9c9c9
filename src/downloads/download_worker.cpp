/*
 * Runs one download by letting an external tool write a temporary file and watching that tool.
 * run_download copies the task out of the store, builds a Worker and starts a watcher that turns
 * the stop message into a StopLevel. The worker spawns curl or ffmpeg and loops over events: a
 * tick records size and speed, a stop ends the tool, an exit judges the result. A stop handles the
 * files only once the process is gone, and both endings write the outcome to the store before
 * publishing it.
 */
#include "downloads/download_worker.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <sys/stat.h>

#include <cmath>
#include <csignal>

#include "base/text.h"
#include "downloads/process_output.h"
#include "platform/files.h"
#include "runtime/select.h"

namespace mirava::downloads {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::chrono::milliseconds DOWNLOAD_TICK_INTERVAL{1000};

}  // namespace

// The unit is chosen before the value is rounded, so 1048575 gives "1024 KB/s" and 1048576 gives
// "1.0 MB/s".
std::string format_download_speed(double x)
{
    if (!std::isfinite(x) || !(x > 0))
        return {};
    if (x >= 1048576.0)
        return fmt::format("{:.1f} MB/s", x / 1048576.0);
    if (x >= 1024.0)
        return fmt::format("{:.0f} KB/s", x / 1024.0);
    return fmt::format("{:.0f} B/s", x);
}

double measure_speed(std::uint64_t previous_size, std::uint64_t current_size, Clock::duration elapsed)
{
    const double seconds = std::chrono::duration<double>(elapsed).count();
    // Tested before the subtraction, which is unsigned: going from 100 to 40 bytes would wrap to a
    // huge number. A zero time would divide by zero.
    if (current_size <= previous_size || !(seconds > 0))
        return 0;
    return static_cast<double>(current_size - previous_size) / seconds;
}

std::vector<std::string> ffmpeg_download_args(const ffmpeg_args::FfmpegInput& input, const fs::path& temp)
{
    // -y lets ffmpeg overwrite a leftover temporary file, and -nostdin keeps it off our standard
    // input. The error level keeps routine messages out of the text that the worker quotes on
    // failure.
    std::vector<std::string> args{"-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
    // ffmpeg applies options to the next file named, so the input's own options must stand before
    // -i.
    args.insert(args.end(), input.options.begin(), input.options.end());
    args.insert(args.end(), {"-i", input.input, "-c", "copy"});
    // Compared in lower case so that ".MP4" gets the flag too, which starts a new fragment at each
    // video key frame.
    if (ascii_lower(temp.extension().string()) == ".mp4")
        args.insert(args.end(), {"-movflags", "+frag_keyframe"});
    args.push_back(temp.string());
    return args;
}

std::vector<std::string> curl_download_args(const ffmpeg_args::DirectSource& source, const fs::path& temp)
{
    auto args = ffmpeg_args::curl_source_args(source);
    args.insert(args.end(), {"--output", temp.string()});
    return args;
}

int pick_ready_branch(const std::array<bool, 3>& ready, int start)
{
    for (int i = 0; i < 3; ++i) {
        // With tick and exit ready, start 0 or 1 gives 1 and start 2 gives 2. A negative start
        // could give a negative index.
        int branch = (start + i) % 3;
        if (ready[branch])
            return branch;
    }
    return -1;
}

int pick_download_event(const std::array<bool, 3>& ready, int start)
{
    return ready[0] ? 0 : pick_ready_branch(ready, start);
}

namespace {

bool is_abort(const std::exception_ptr& error)
{
    // An exception_ptr can only be examined by rethrowing it. It must not be null, which the
    // caller tests first.
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

std::string exception_text(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return os_error_text(e.code().value());
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

namespace {

// Fills only the fields of the branch taken. The -1 of a pick with nothing ready throws, so a
// cancelled worker leaves through loop and run without recording an ending.
DownloadEvent event_of(int branch, bool delete_files, std::optional<platform::ExitStatus> exit, std::string wait_error)
{
    DownloadEvent event;
    switch (branch) {
    case 0:
        event.kind = DownloadEvent::Kind::stop;
        event.delete_files = delete_files;
        break;
    case 1:
        event.kind = DownloadEvent::Kind::tick;
        break;
    case 2:
        event.kind = DownloadEvent::Kind::exited;
        event.exit = std::move(exit);
        event.wait_error = std::move(wait_error);
        break;
    default:
        // Nothing completed: the worker itself is being cancelled.
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    return event;
}

// Takes the stop value for the worker's whole life (a dropped sender reads
// as keep) and wakes the worker; the worker closes the channel when it ends,
// which ends this too.
asio::awaitable<void> watch_stop(runtime::OneshotReceiver<bool> receiver, std::shared_ptr<StopLevel> level)
{
    auto value = co_await receiver.recv();
    // Set before the wake-up, or the worker could wake and still read -1. A missing value becomes
    // 0, which is still a stop, one that keeps the file. The channel holds one message, so the
    // wake-up is not lost when nobody is waiting yet.
    level->value = value.value_or(false) ? 1 : 0;
    level->wake.try_send(boost::system::error_code{});
}

// Waits for the first of: the stop, the tick timer, the process's end. When
// several are ready at once a random start decides. The stop is read from
// its level after the wait, whichever branch ended it.
asio::awaitable<DownloadEvent> select_download_event(StopLevel& stop, asio::steady_timer& tick,
                                                     platform::Child& child, std::minstd_rand& random)
{
    const int start = std::uniform_int_distribution<int>(0, 2)(random);
    // A stop that is already in is answered at once. Its wake-up may be spent, so waiting here
    // could hold it up until the next tick or the exit.
    if (stop.value >= 0) {
        auto exited = child.try_wait();
        const std::array<bool, 3> ready{true, tick.expiry() <= Clock::now(), exited.has_value()};
        co_return event_of(pick_download_event(ready, start), stop.value == 1, exited, {});
    }
    auto executor = co_await asio::this_coro::executor;
    // The first operation to complete cancels the other two, and the group ends only after all
    // three have, so none still uses the timer or the child afterwards. co_spawn turns the child's
    // wait, a coroutine, into an operation that the group can start and cancel.
    auto [order, wake_error, tick_error, exit_error, exit_status] =
        co_await asio::experimental::make_parallel_group(
            stop.wake.async_receive(asio::deferred), tick.async_wait(asio::deferred),
            asio::co_spawn(executor, child.wait(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)wake_error;
    // An aborted wait only means that another branch won. Any other error means the wait itself
    // failed, which counts as an exit without a status.
    const bool exit_failed = exit_error && !is_abort(exit_error);
    // When the tick wins, its error is clear and the child's wait is aborted, which gives {false,
    // true, false}. A stop that came in during the same wait makes the first entry true and is
    // chosen instead.
    const std::array<bool, 3> ready{stop.value >= 0, !tick_error, !exit_error || exit_failed};
    std::optional<platform::ExitStatus> exit;
    if (!exit_error)
        exit = exit_status;
    co_return event_of(pick_download_event(ready, start), stop.value == 1, exit,
                       exit_failed ? exception_text(exit_error) : std::string());
}

std::uint64_t file_size_or_zero(const fs::path& path)
{
    // A file the tool has not created yet counts as size 0, so early ticks record 0 instead of
    // failing.
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

bool file_exists(const fs::path& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

struct Launch {
    std::string tool;
    fs::path program;
    std::vector<std::string> args;
};

// curl is used only when a direct source resolves; otherwise ffmpeg is. Both write to the same
// temporary path, so ticks and endings work alike for either tool.
asio::awaitable<Launch> choose_tool(DownloadTools& tools, const models::DownloadTask& task, const fs::path& temp)
{
    auto source = co_await tools.cdn.resolve_direct_source(task.item.url);
    if (source) {
        tools.log.append(fmt::format("download curl start input={} output={} direct={}:{} localaddr={}",
                                     url_for_log(task.item.url), task.output_path, source->host,
                                     source->direct_ip.to_string(), source->local_ip.to_string()));
        co_return Launch{"curl", tools.curl, curl_download_args(*source, temp)};
    }
    auto input = co_await ffmpeg_args::prepare_ffmpeg_input(tools.cdn, task.item.url, tools.log);
    co_return Launch{"ffmpeg", tools.ffmpeg, ffmpeg_download_args(input, temp)};
}

// Asks the tool to finish its file (SIGINT), then kills it when it has not
// ended within the grace time. A hard kill alone loses the fragment under
// way.
asio::awaitable<void> end_process(platform::Child& child, std::chrono::milliseconds grace)
{
    child.interrupt();
    auto ended = co_await runtime::select(child.wait(), runtime::deadline(grace));
    if (ended.index() == 0)
        co_return;
    child.kill();
    // Waits again after the kill, so that the caller touches the files only when the process is
    // gone.
    co_await child.wait();
}

class Worker {
public:
    // Members are initialised in the order of their declaration: output_ reads task_, and temp_
    // reads output_. Reordering the fields could make one read another before it is set.
    Worker(DownloadTools& tools, DownloadTaskStore& store, models::DownloadTask task)
        : tools_(tools), store_(store), task_(std::move(task)), output_(task_.output_path),
          temp_(temp_output_path(output_)), random_(std::random_device{}())
    {
    }

    asio::awaitable<void> run(StopLevel& stop)
    {
        co_await store_.mark_downloading();
        co_await store_.publish();
        tools_.log.append(fmt::format("download ffmpeg start input={} output={} streamKind={}",
                                      url_for_log(task_.item.url), task_.output_path,
                                      models::debug_stream_kind(task_.stream_kind)));
        // Tested before any tool starts, so a failure here has no partial file of this run to
        // record.
        if (auto folder = check_output_folder(output_); !folder) {
            co_await store_.finish(models::DownloadStatus::failed, folder.error().message);
            co_await store_.publish();
            co_return;
        }
        auto launch = co_await choose_tool(tools_, task_, temp_);
        tool_ = launch.tool;
        platform::SpawnOptions options{.program = launch.program, .args = std::move(launch.args)};
        options.stderr_mode = platform::Stdio::piped;
        // Only ffmpeg gets the proxy environment and the limit to the loopback proxy's port; curl
        // runs with arguments for a source already resolved to a direct address.
        if (tool_ == "ffmpeg") {
            options.environment = tools_.fetch_environment;
            options.connect_only_to_loopback_port = outbound_proxy::loopback_proxy_port(tools_.fetch_environment);
        }
        // The tool dies with the program: its fragments need no ending, and
        // a file that ends with its fragment index then shows that the tool
        // ended by itself (see restore at the next start), never that a
        // dying parent had it close the file early.
        options.parent_death_signal = SIGKILL;
        auto child = platform::Child::spawn(tools_.executor, tools_.children, std::move(options));
        if (!child) {
            co_await store_.finish(models::DownloadStatus::failed,
                                   fmt::format("Failed to start {}: {}", tool_,
                                               os_error_text(child.error().value())));
            co_await store_.publish();
            co_return;
        }
        child_ = std::move(*child);
        // Started before the loop so that the pipe is drained while the tool runs; a full pipe
        // would block the tool.
        reader_ = spawn_stderr_reader(tools_.executor, tools_.readers, tools_.log, "download", tool_, task_.item.url,
                                      child_->take_stderr());
        co_await loop(stop);
    }

private:
    asio::awaitable<void> loop(StopLevel& stop)
    {
        asio::steady_timer timer(tools_.executor);
        auto next_tick = Clock::now();  // the first tick is due at once
        previous_tick_ = next_tick;
        for (;;) {
            timer.expires_at(next_tick);
            auto event = co_await select_download_event(stop, timer, *child_, random_);
            switch (event.kind) {
            case DownloadEvent::Kind::tick:
                // Worked out from the due time, not from the end of on_tick, so the length of a
                // turn does not make the ticks drift.
                next_tick = next_tick_after(next_tick);
                co_await on_tick();
                break;
            case DownloadEvent::Kind::stop:
                co_await on_stop(event.delete_files);
                co_return;
            case DownloadEvent::Kind::exited:
                co_await on_exit(event);
                co_return;
            }
        }
    }

    // Missed ticks are skipped: the next one falls on the period's grid.
    static Clock::time_point next_tick_after(Clock::time_point due)
    {
        const auto now = Clock::now();
        auto next = due + DOWNLOAD_TICK_INTERVAL;
        // Moves on to the first grid point after now. With due at 0 ms and now at 2500 ms, next
        // starts at 1000, the division gives 1, and two periods are added: 3000 ms.
        if (next <= now)
            next += ((now - next) / DOWNLOAD_TICK_INTERVAL + 1) * DOWNLOAD_TICK_INTERVAL;
        return next;
    }

    asio::awaitable<void> on_tick()
    {
        const auto size = file_size_or_zero(temp_);
        const auto now = Clock::now();
        const auto elapsed = std::max(now - previous_tick_, Clock::duration::zero());
        // Uses the time really passed, not the nominal second: 3145728 new bytes after 1.5 s give
        // 2097152 bytes per second, "2.0 MB/s".
        const double speed = measure_speed(previous_size_, size, elapsed);
        previous_size_ = size;
        previous_tick_ = now;
        co_await store_.record_tick(size, format_download_speed(speed));
        co_await store_.publish();
    }

    asio::awaitable<void> on_stop(bool delete_files)
    {
        co_await end_process(*child_, tools_.stop_grace);
        reader_.reset();  // it reads on to the pipe's end and logs by itself
        // Stays empty on a delete, which is recorded as size 0. The result of the deletion is
        // dropped, and the task ends as stopped either way.
        std::optional<PartialOutput> partial;
        if (delete_files)
            (void)delete_download_files(temp_, output_);
        else
            partial = keep_partial_output(temp_, output_);
        co_await store_.record_partial(std::move(partial));
        co_await store_.finish(models::DownloadStatus::stopped, "Download stopped by user.");
        co_await store_.publish();
    }

    asio::awaitable<void> on_exit(const DownloadEvent& event)
    {
        StderrOutcome stderr_outcome;
        // There is no reader when the tool gave no pipe, and a late one gives an empty outcome; a
        // failure message then goes without the tool's text.
        if (reader_)
            stderr_outcome = co_await await_stderr(std::move(*reader_));
        const auto& stderr_text = stderr_outcome.text;
        // The checks go in order: no status, a failing status, a failed write, unreadable media, a
        // failed finalize. The first that fails ends the task through fail, so complete is reached
        // only when none did.
        if (!event.exit) {
            co_await fail(format_wait_failure(event.wait_error, stderr_text));
            co_return;
        }
        if (!event.exit->success()) {
            co_await fail(format_exit_failure(tool_, *event.exit, stderr_text));
            co_return;
        }
        // An exit code of 0 does not prove a whole file.
        if (stderr_outcome.write_error) {
            co_await fail("Failed to save file: " + os_error_text(*stderr_outcome.write_error));
            co_return;
        }
        if (file_exists(temp_)) {
            if (auto readable = check_saved_media(temp_); !readable) {
                co_await fail(readable.error().message);
                co_return;
            }
        }
        auto saved = finalize_download_file(temp_, output_);
        if (!saved) {
            co_await fail(saved.error().message);
            co_return;
        }
        co_await store_.complete(*saved);
        co_await store_.publish();
    }

    // The partial file is recorded before the failure is published, so the announced state carries
    // both.
    asio::awaitable<void> fail(std::string message)
    {
        co_await store_.record_partial(keep_partial_output(temp_, output_));
        co_await store_.finish(models::DownloadStatus::failed, std::move(message));
        co_await store_.publish();
    }

    DownloadTools& tools_;
    DownloadTaskStore& store_;
    models::DownloadTask task_;
    fs::path output_;
    fs::path temp_;
    std::string tool_;
    // Null until the spawn succeeds; loop uses it untested because run enters loop only after
    // that.
    std::unique_ptr<platform::Child> child_;
    std::optional<StderrReader> reader_;
    std::minstd_rand random_;
    std::uint64_t previous_size_ = 0;
    Clock::time_point previous_tick_;
};

}  // namespace

// Takes tools and store by value: they live in this coroutine's frame, and the worker holds
// references to them.
asio::awaitable<void> run_download(DownloadTools tools, DownloadTaskStore store, runtime::OneshotReceiver<bool> stop)
{
    // A task that is no longer listed ends the run before anything is written to the store.
    auto task = co_await store.find();
    if (!task)
        co_return;
    Worker worker(tools, store, std::move(*task));
    auto level = std::make_shared<StopLevel>(tools.executor);
    // The watcher ends with the worker, whichever way the worker ends.
    struct CloseOnExit {
        // Copied before the original is moved into the watcher. The destructor also closes it when
        // an exception leaves the worker.
        runtime::OneshotReceiver<bool> receiver;
        ~CloseOnExit() { receiver.close(); }
    } closer{stop};
    // The watcher is detached and may outlive this frame for a moment, so it shares ownership of
    // the level instead of referring to it.
    asio::co_spawn(tools.executor, watch_stop(std::move(stop), level), asio::detached);
    co_await worker.run(*level);
}

}  // namespace mirava::downloads
