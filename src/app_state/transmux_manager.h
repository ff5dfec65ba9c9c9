#pragma once
// The table of running stream playback sessions, by session id, and the
// three things done with it: start (which registers), stop (which removes
// and ends) and the prewarm of a received live item. The lock is held only
// to insert or remove an entry.
//
// A prewarmed session waits for the page its play event opens. Until it is
// claimed (its window opens, its loopback server takes a request, or a stop
// names it) it is one of a bounded few: a phone that casts one live stream
// after another must not leave an ffmpeg and a folder running for each. A session handed
// out in a play event is never ended before its page has had its claim
// window: at the bound, a cast is not prewarmed (its page prepares its own).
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
#include <string_view>

#include "models/records.h"
#include "outbound_proxy/outbound_proxy.h"
#include "platform/process.h"
#include "runtime/async_mutex.h"
#include "runtime/clock.h"
#include "runtime/diagnostics_log.h"
#include "base/result.h"
#include "runtime/task_group.h"
#include "transmux/stream_session.h"

namespace mirava::app_state {

struct PrewarmLimits {
    // Unclaimed prewarmed sessions (with those still starting) at once; a
    // prewarm beyond them is not started.
    std::size_t unclaimed = 4;
    // An unclaimed prewarmed session ends after this long.
    std::chrono::milliseconds claim_window = std::chrono::seconds(30);
};

class TransmuxManager : public std::enable_shared_from_this<TransmuxManager> {
public:
    using Sessions = std::map<std::string, transmux::TransmuxSession>;

    // The sessions' processes enter `children`; their ffmpeg and curl run
    // with `fetch_environment`. `log` and `clock` (the claim windows' time)
    // outlive the manager.
    TransmuxManager(boost::asio::any_io_executor executor, std::shared_ptr<platform::ChildRegistry> children,
                    runtime::DiagnosticsLog& log, outbound_proxy::EnvironmentChanges fetch_environment,
                    transmux::StreamStartOptions options = transmux::StreamStartOptions(),
                    runtime::Clock& clock = runtime::steady_clock());
    // Ends every session still registered and aborts the sessions' tasks:
    // no process, port or folder outlives the application.
    ~TransmuxManager();
    TransmuxManager(const TransmuxManager&) = delete;
    TransmuxManager& operator=(const TransmuxManager&) = delete;

    // Tests replace the direct-CDN resolvers or the session folders here.
    transmux::StreamStartOptions& start_options() { return options_; }
    // ... and shorten the claim window here.
    PrewarmLimits& prewarm_limits() { return prewarm_limits_; }
    // The prewarms' claim windows: each ends once its window has passed
    // and, when its session went unclaimed, that session has ended.
    const std::shared_ptr<runtime::TaskGroup>& claim_windows() const { return claim_windows_; }

    // An unknown kind leaves the playback mode to the URL rules.
    boost::asio::awaitable<Result<models::PreparedStream>> start(std::string url, models::StreamKind stream_kind);
    // Always completes, also for an id that is not in the table.
    boost::asio::awaitable<void> stop(std::string id);
    // Nothing when the start failed or the bound of unclaimed sessions is
    // reached; each outcome is logged.
    boost::asio::awaitable<std::optional<models::PreparedStream>> prewarm(models::CastMediaItem item);
    // The window its play event opened holds the prewarmed session `id`
    // from now on and ends it when it goes: it leaves the unclaimed few.
    // Nothing for any other id.
    void claim(std::string_view id);
    // Ends every registered session at once (their processes are killed,
    // their servers stopped and their folders removed) and empties the
    // table; the sessions' tasks, their error-output readers among them,
    // are left to finish. The prewarms' claim windows end with them, and
    // none starts after. For the application's shutdown.
    boost::asio::awaitable<void> end_all();

    runtime::Locked<Sessions> sessions;

private:
    struct Unclaimed {
        std::string id;
        std::shared_ptr<std::atomic<bool>> requested;
    };

    boost::asio::awaitable<Result<transmux::StartedStreamSession>> start_session(std::string url,
                                                                                 models::StreamKind stream_kind);
    // A place among the unclaimed sessions, taken by a prewarm as it starts
    // and given back when dropped (a failed or aborted start) unless its
    // session was filed in it.
    struct GiveBackPlace {
        void operator()(TransmuxManager* manager) const;
    };
    using UnclaimedPlace = std::unique_ptr<TransmuxManager, GiveBackPlace>;

    // Empty when no place is left.
    UnclaimedPlace reserve_unclaimed();
    // Files a started prewarm in its place and starts its claim window.
    void keep_unclaimed(UnclaimedPlace place, std::string id, std::shared_ptr<std::atomic<bool>> requested);
    static boost::asio::awaitable<void> end_if_unclaimed(std::weak_ptr<TransmuxManager> manager,
                                                         runtime::Clock& clock, std::string id,
                                                         std::shared_ptr<std::atomic<bool>> requested,
                                                         runtime::Clock::time_point until);

    boost::asio::any_io_executor executor_;
    std::shared_ptr<platform::ChildRegistry> children_;
    runtime::DiagnosticsLog& log_;
    outbound_proxy::EnvironmentChanges fetch_environment_;
    std::shared_ptr<runtime::TaskGroup> tasks_ = std::make_shared<runtime::TaskGroup>();
    std::shared_ptr<runtime::TaskGroup> claim_windows_ = std::make_shared<runtime::TaskGroup>();
    transmux::StreamStartOptions options_;
    PrewarmLimits prewarm_limits_;
    runtime::Clock& clock_;
    std::mutex unclaimed_mutex_;  // never held across a suspension
    std::deque<Unclaimed> unclaimed_;  // oldest first
    std::size_t unclaimed_starting_ = 0;  // places taken by prewarms still starting
};

}  // namespace mirava::app_state
