#pragma once
// The local media sessions that run: session id to the session's stop
// signal. Preparing registers, stopping removes and signals; the lock is
// held for one insertion or removal only.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <string>

#include "models/records.h"
#include "runtime/async_mutex.h"
#include "base/result.h"
#include "loopback_http/session_server.h"
#include "runtime/task_group.h"

namespace mirava::app_state {

class LocalMediaManager {
public:
    using Stops = std::map<std::string, loopback_http::StopSender>;

    // `refuse_local_hosts`: see open_local_media_session.
    explicit LocalMediaManager(boost::asio::any_io_executor executor, bool refuse_local_hosts = true);
    // Stops every server and connection: nothing listens after the
    // application has gone.
    ~LocalMediaManager();
    LocalMediaManager(const LocalMediaManager&) = delete;
    LocalMediaManager& operator=(const LocalMediaManager&) = delete;

    boost::asio::awaitable<Result<models::PreparedStream>> prepare(std::string url);
    // Always completes; an unknown id changes nothing.
    boost::asio::awaitable<void> stop(std::string id);
    // Stops every session and empties the table (the application's
    // shutdown).
    boost::asio::awaitable<void> end_all();

    runtime::Locked<Stops> stops;

private:
    boost::asio::any_io_executor executor_;
    bool refuse_local_hosts_ = true;
    std::shared_ptr<runtime::TaskGroup> tasks_ = std::make_shared<runtime::TaskGroup>();
};

}  // namespace mirava::app_state
