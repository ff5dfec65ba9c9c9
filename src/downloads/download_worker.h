#pragma once
// One download: ffmpeg (stream copy) or, for a direct-CDN FLV source, curl
// writes into the temporary file while the worker publishes its size and
// speed once a second, and ends it as completed, failed or stopped.
//
// The worker knows nothing of the shared state: it reads and writes its
// task through a `DownloadTaskStore` that its owner implements.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "downloads/download_files.h"
#include "ffmpeg_args/direct_source.h"
#include "ffmpeg_args/ffmpeg_input.h"
#include "models/records.h"
#include "platform/process.h"
#include "outbound_proxy/outbound_proxy.h"
#include "runtime/diagnostics_log.h"
#include "runtime/oneshot.h"
#include "runtime/task_group.h"

namespace mirava::downloads {

// How long a stopped tool may take to finish its file before it is killed.
inline constexpr std::chrono::milliseconds DOWNLOAD_STOP_GRACE{5000};

// "1.5 MB/s", "512 KB/s", "7 B/s"; empty for no speed.
std::string format_download_speed(double bytes_per_second);
// Bytes per second between two ticks; 0 when nothing grew or no time passed.
double measure_speed(std::uint64_t previous_size, std::uint64_t current_size,
                     std::chrono::steady_clock::duration elapsed);

// Every MP4 output, a recording's or an on-demand download's, is written in
// fragments, each closed as it is written, so that what a kill or a crash
// leaves behind still plays; ffmpeg ends the file with its fragment index
// ('mfra') only as it ends by itself, and players read the whole duration
// from the fragments. The first fragment carries the index: an empty one
// written before the first packet would lack the AAC set-up that ffmpeg
// takes from the stream of an HLS source (MPEG-TS), and such a file would
// fail.
std::vector<std::string> ffmpeg_download_args(const ffmpeg_args::FfmpegInput& input, const std::filesystem::path& temp);
std::vector<std::string> curl_download_args(const ffmpeg_args::DirectSource& source, const std::filesystem::path& temp);

// The worker's reads and writes of its task in the shared list. Each edit
// saves the list; none announces it (publish does).
struct DownloadTaskStore {
    // A copy of the task; nothing when it is no longer listed.
    std::function<boost::asio::awaitable<std::optional<models::DownloadTask>>()> find;
    // Status downloading, message "Recording" (live) or "Downloading".
    std::function<boost::asio::awaitable<void>()> mark_downloading;
    std::function<boost::asio::awaitable<void>(std::uint64_t size, std::string speed)> record_tick;
    // Progress 0, speed empty; the kept file's path and size, or size 0.
    std::function<boost::asio::awaitable<void>(std::optional<PartialOutput>)> record_partial;
    // The ending: status, message, speed cleared; the stop signal released.
    std::function<boost::asio::awaitable<void>(models::DownloadStatus, std::string)> finish;
    // Completed, "Saved", progress 1, the output's size.
    std::function<boost::asio::awaitable<void>(std::uint64_t size)> complete;
    // Announces the state ("mirava-state").
    std::function<boost::asio::awaitable<void>()> publish;
};

struct DownloadTools {
    boost::asio::any_io_executor executor;
    std::shared_ptr<platform::ChildRegistry> children;
    runtime::TaskGroup& readers;  // the error-output readers run here
    runtime::DiagnosticsLog& log;
    std::filesystem::path ffmpeg;
    std::filesystem::path curl;
    ffmpeg_args::DirectCdn cdn;
    std::chrono::milliseconds stop_grace = DOWNLOAD_STOP_GRACE;
    // ffmpeg's environment changes: its requests go through the outbound proxy.
    outbound_proxy::EnvironmentChanges fetch_environment = {};
};

// What one wait of the worker's loop gave.
struct DownloadEvent {
    enum class Kind { stop, tick, exited };
    Kind kind = Kind::tick;
    bool delete_files = false;                 // stop: true deletes; false or closed keeps
    std::optional<platform::ExitStatus> exit;  // exited: the status, or nothing when the wait failed
    std::string wait_error;                    // exited: why the wait failed
};

// Of the ready branches (0 stop, 1 tick, 2 exit), the first in cyclic order
// from `start`; -1 when none is ready.
int pick_ready_branch(const std::array<bool, 3>& ready, int start);
// The branch a worker takes: a stop that has arrived goes first. A tool seen
// to exit in the same turn exited with the stop (its signal, or its input
// ending at that moment), and the user asked for a stop: the task is
// "stopped" and keeps its partial file, not "failed" with the tool's exit
// code. The tick and the exit keep their random order.
int pick_download_event(const std::array<bool, 3>& ready, int start);

// The stop as the worker sees it: a watcher that lives as long as the worker
// takes the one stop value and keeps it here, then wakes the worker's wait.
// The worker reads the level after every wait, so a wake-up lost to a wait
// that another branch ended still stops it at its next turn.
struct StopLevel {
    explicit StopLevel(boost::asio::any_io_executor executor) : wake(std::move(executor), 1) {}
    std::atomic<int> value{-1};  // -1: none yet; 1: delete; 0: keep (also a dropped sender)
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
};

// The worker's whole life; everything it has to say goes through `store`.
boost::asio::awaitable<void> run_download(DownloadTools tools, DownloadTaskStore store,
                                          runtime::OneshotReceiver<bool> stop);

}  // namespace mirava::downloads
