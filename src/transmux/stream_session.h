#pragma once
// One stream playback session from its start to its stop: the session
// folder, the loopback HLS server, the transmux pipeline and the wait until
// the playlist lists a segment. The session table that keeps running
// sessions belongs to the owner (TransmuxManager).
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "ffmpeg_args/direct_source.h"
#include "models/records.h"
#include "platform/uuid.h"
#include "runtime/clock.h"
#include "base/result.h"
#include "transmux/hls_server.h"
#include "transmux/transmux_pipeline.h"

namespace mirava::transmux {

inline constexpr std::string_view PIPELINE_EXITED_EARLY = "Stream playback pipeline exited before playback was ready: ";
// ffmpeg ended early because the outbound proxy refused a request that
// leads to this machine: the source's host, a redirect or a playlist entry.
inline constexpr std::string_view SOURCE_LEADS_HERE = "This media URL leads to this computer.";
inline constexpr std::string_view PREPARE_TIMED_OUT = "Timed out while preparing stream playback.";
inline constexpr int READINESS_ATTEMPTS = 60;

struct TransmuxSession {
    TransmuxPipeline pipeline;
    std::filesystem::path folder;
    loopback_http::StopSender stop;
    // Set once its loopback server has been asked for anything.
    std::shared_ptr<std::atomic<bool>> requested = std::make_shared<std::atomic<bool>>(false);
};

struct StartedStreamSession {
    models::PreparedStream prepared;
    TransmuxSession session;
};

struct StreamStartOptions {
    std::optional<std::filesystem::path> resource_dir;  // where the Tools folder with ffmpeg may be
    ffmpeg_args::DirectCdn cdn;
    // Makes the session's folder (the private base by default).
    std::function<Result<std::filesystem::path>(const std::string& id)> make_folder;
    // 60 polls 250 ms apart; tests shorten the wait for a source that never starts.
    int readiness_attempts = READINESS_ATTEMPTS;
    // What the session's HLS server holds a client to, on the clock it
    // measures that on.
    loopback_http::LoopbackLimits server_limits;
    // What the readiness polls and the wait for ffmpeg's last words run on.
    runtime::Clock* clock = &runtime::steady_clock();
    // Where a session's id comes from: 32 lower-case hexadecimal digits,
    // since it names the session's folder.
    platform::IdSource session_ids = &platform::new_uuid_v4_simple;
};

// The URL becomes a ready loopback HLS stream, or fails with the text the
// page is given, after everything it started has been ended and removed.
boost::asio::awaitable<Result<StartedStreamSession>> start_stream_session(const SessionContext& context,
                                                                          const StreamStartOptions& options,
                                                                          std::string url,
                                                                          models::StreamKind stream_kind);

// Ends a session taken out of its table: the server, the copy task, curl,
// ffmpeg, then the folder. Never fails.
boost::asio::awaitable<void> end_stream_session(TransmuxSession session);

// The same without waiting, for the owner's destructor at exit.
void end_stream_session_now(TransmuxSession& session);

}  // namespace mirava::transmux
