#pragma once
// The table of running stream playback sessions, by session id, and the
// three things done with it: start (which registers), stop (which removes
// and ends) and the prewarm of a received live item. The lock is held only
// to insert or remove an entry.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "models/records.h"
#include "runtime/async_mutex.h"
#include "runtime/diagnostics_log.h"
#include "base/result.h"
#include "runtime/task_group.h"
#include "transmux/stream_session.h"

namespace mirava {

class AppHandle;

class TransmuxManager {
public:
    using Sessions = std::map<std::string, TransmuxSession>;

    // The manager keeps the log alive as long as its sessions may write.
    TransmuxManager(boost::asio::any_io_executor executor, std::shared_ptr<DiagnosticsLog> log);
    // Ends every session still registered: no process, port or folder
    // outlives the application.
    ~TransmuxManager();
    TransmuxManager(const TransmuxManager&) = delete;
    TransmuxManager& operator=(const TransmuxManager&) = delete;

    // Tests replace the direct-CDN resolvers or the session folders here.
    StreamStartOptions& start_options() { return options_; }

    boost::asio::awaitable<Result<PreparedStream>> start(const AppHandle& app, std::string url,
                                                         std::optional<std::string> stream_kind);
    // Always completes, also for an id that is not in the table.
    boost::asio::awaitable<void> stop(std::string id);
    // Nothing when the start failed; each outcome is logged.
    boost::asio::awaitable<std::optional<PreparedStream>> prewarm(const AppHandle& app, const CastMediaItem& item);

    runtime::Locked<Sessions> sessions;

private:
    boost::asio::any_io_executor executor_;
    std::shared_ptr<DiagnosticsLog> log_;
    std::shared_ptr<runtime::TaskGroup> tasks_ = std::make_shared<runtime::TaskGroup>();
    StreamStartOptions options_;
};

}  // namespace mirava
