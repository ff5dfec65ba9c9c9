#pragma once
// The processes of one stream session: ffmpeg re-muxing the source into
// "stream.m3u8" and its segments in the session folder and, for a
// direct-CDN source, curl fetching the stream into ffmpeg's standard input
// through a copy task. Each process's standard error ends up as one line of
// the diagnostics log.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ffmpeg_args/direct_source.h"
#include "ffmpeg_args/ffmpeg_input.h"
#include "outbound_proxy/outbound_proxy.h"
#include "platform/process.h"
#include "runtime/diagnostics_log.h"
#include "runtime/oneshot.h"
#include "base/result.h"
#include "runtime/task_group.h"
#include "transmux/stream_rules.h"

namespace mirava::transmux {

// What a session's I/O runs on, handed down by its owner.
struct SessionContext {
    boost::asio::any_io_executor executor;
    std::shared_ptr<platform::ChildRegistry> children;
    // Servers, connections, loggers and copy tasks; the owner aborts them.
    std::shared_ptr<runtime::TaskGroup> tasks;
    runtime::DiagnosticsLog* log = nullptr;
    // ffmpeg's environment changes: its http(s) requests, redirects and
    // playlist entries included, go through the owner's outbound proxy.
    outbound_proxy::EnvironmentChanges fetch_environment;
};

struct TransmuxPipeline {
    std::unique_ptr<platform::Child> ffmpeg;
    std::unique_ptr<platform::Child> curl;  // only for a direct source
    runtime::TaskHandle copy_task;          // valid exactly when curl is there
    // Once ffmpeg's standard error has ended: whether it showed the
    // outbound proxy refusing a request that leads to this machine.
    runtime::OneshotReceiver<bool> local_host_refused;
};

// ffmpeg's warning for a request the outbound proxy refused because it
// leads to this machine (its status "403 Local Host Refused").
bool shows_local_host_refusal(std::string_view ffmpeg_stderr);

// Starts ffmpeg (and curl with its copy task) and returns at once.
// Errors: "Failed to start stream playback pipeline: {}" and
// "Failed to start curl stream source: {}".
Result<TransmuxPipeline> spawn_transmux_pipeline(const SessionContext& context, std::filesystem::path ffmpeg,
                                                 const ffmpeg_args::FfmpegInput& input,
                                                 std::optional<ffmpeg_args::DirectSource> direct,
                                                 const std::filesystem::path& folder, PlaybackMode mode, bool is_flv);

// Keeps the first `head_max` and the last `tail_max` bytes of a stream of
// unknown length: a live session that repeats an error for hours must not
// grow without bound.
class BoundedCapture {
public:
    BoundedCapture(std::size_t head_max, std::size_t tail_max) : head_max_(head_max), tail_max_(tail_max) {}
    void append(std::string_view bytes);
    bool empty() const { return head_.empty(); }
    // The head, and when bytes were dropped between, " ... " and the tail.
    std::string text() const;

private:
    std::size_t head_max_;
    std::size_t tail_max_;
    std::string head_;
    std::string tail_;  // the newest bytes after the head, at most 2 x tail_max_
    bool dropped_ = false;
};

inline constexpr std::size_t STDERR_KEEP_BYTES = 64 * 1024;

// The log line of a process's standard error, nothing when it wrote none.
std::optional<std::string> stderr_log_line(std::string_view label, std::string_view input, const BoundedCapture& text);

}  // namespace mirava::transmux
