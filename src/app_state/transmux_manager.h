#pragma once
// The table of running stream playback sessions, by session id, and the
// three things done with it: start (which registers), stop (which removes
// and ends) and the prewarm of a received live item. The lock is held only
// to insert or remove an entry.
//
// A prewarmed session waits for the page its play event opens. Until a page
// claims it (its loopback server takes a request, or a stop names it) it is
// one of a bounded few: a phone that casts one live stream after another
// must not leave an ffmpeg and a folder running for each.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "models/records.h"
#include "outbound_proxy/outbound_proxy.h"
#include "platform/process.h"
#include "runtime/async_mutex.h"
#include "runtime/diagnostics_log.h"
#include "base/result.h"
#include "runtime/task_group.h"
#include "transmux/stream_session.h"

namespace mirava::app_state {

struct PrewarmLimits {
    // Unclaimed prewarmed sessions kept at once; the oldest ends first.
    std::size_t unclaimed = 4;
    // An unclaimed prewarmed session ends after this long.
    std::chrono::milliseconds claim_window = std::chrono::seconds(30);
};

class TransmuxManager : public std::enable_shared_from_this<TransmuxManager> {
public:
    using Sessions = std::map<std::string, transmux::TransmuxSession>;

    // The sessions' processes enter `children`; their ffmpeg and curl run
    // with `fetch_environment`. `log` outlives the manager.
    TransmuxManager(boost::asio::any_io_executor executor, std::shared_ptr<platform::ChildRegistry> children,
                    runtime::DiagnosticsLog& log, outbound_proxy::EnvironmentChanges fetch_environment,
                    transmux::StreamStartOptions options = transmux::StreamStartOptions());
    // Ends every session still registered and aborts the sessions' tasks:
    // no process, port or folder outlives the application.
    ~TransmuxManager();
    TransmuxManager(const TransmuxManager&) = delete;
    TransmuxManager& operator=(const TransmuxManager&) = delete;

    // Tests replace the direct-CDN resolvers or the session folders here.
    transmux::StreamStartOptions& start_options() { return options_; }
    // ... and shorten the claim window here.
    PrewarmLimits& prewarm_limits() { return prewarm_limits_; }

    // An unknown kind leaves the playback mode to the URL rules.
    boost::asio::awaitable<Result<models::PreparedStream>> start(std::string url, models::StreamKind stream_kind);
    // Always completes, also for an id that is not in the table.
    boost::asio::awaitable<void> stop(std::string id);
    // Nothing when the start failed; each outcome is logged.
    boost::asio::awaitable<std::optional<models::PreparedStream>> prewarm(models::CastMediaItem item);
    // Ends every registered session at once (their processes are killed,
    // their servers stopped and their folders removed) and empties the
    // table; the sessions' tasks, their error-output readers among them,
    // are left to finish. For the application's shutdown.
    boost::asio::awaitable<void> end_all();

    runtime::Locked<Sessions> sessions;

private:
    struct Unclaimed {
        std::string id;
        std::shared_ptr<std::atomic<bool>> requested;
    };

    boost::asio::awaitable<Result<transmux::StartedStreamSession>> start_session(std::string url,
                                                                                 models::StreamKind stream_kind);
    // Files a new prewarmed session and ends the oldest beyond the limit.
    boost::asio::awaitable<void> keep_unclaimed(std::string id, std::shared_ptr<std::atomic<bool>> requested);
    static boost::asio::awaitable<void> end_if_unclaimed(std::weak_ptr<TransmuxManager> manager, std::string id,
                                                         std::shared_ptr<std::atomic<bool>> requested,
                                                         std::chrono::milliseconds after);

    boost::asio::any_io_executor executor_;
    std::shared_ptr<platform::ChildRegistry> children_;
    runtime::DiagnosticsLog& log_;
    outbound_proxy::EnvironmentChanges fetch_environment_;
    std::shared_ptr<runtime::TaskGroup> tasks_ = std::make_shared<runtime::TaskGroup>();
    transmux::StreamStartOptions options_;
    PrewarmLimits prewarm_limits_;
    std::mutex unclaimed_mutex_;  // never held across a suspension
    std::deque<Unclaimed> unclaimed_;  // oldest first
};

}  // namespace mirava::app_state
