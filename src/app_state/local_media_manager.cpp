/*
 * Keeps a table from session id to stop signal for local media sessions, whose tasks share one
 * group. Preparing opens a session and enters its signal; stopping sends the signal and drops the
 * entry.
 */
#include "app_state/local_media_manager.h"

// g++ 12 reports a false mismatched new/delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "local_media/local_media_session.h"

namespace mirava::app_state {

namespace asio = boost::asio;

LocalMediaManager::LocalMediaManager(asio::any_io_executor executor, bool refuse_local_hosts)
    : stops(executor), executor_(executor), refuse_local_hosts_(refuse_local_hosts)
{
}

LocalMediaManager::~LocalMediaManager()
{
    // A destructor cannot await the lock, so the table is reached without it; no other call may
    // still be running on this object.
    stops.unsafe_get().clear();
    tasks_->abort_all();
}

asio::awaitable<Result<models::PreparedStream>> LocalMediaManager::prepare(std::string url)
{
    auto session = local_media::open_local_media_session(executor_, tasks_, std::move(url), refuse_local_hosts_);
    if (!session)
        co_return session.error();
    {
        // The entry is made before the id is returned, so a stop with that id finds it.
        auto table = co_await stops.lock();
        (*table)[session->prepared.id] = std::move(session->stop);
    }
    co_return session->prepared;
}

asio::awaitable<void> LocalMediaManager::end_all()
{
    auto table = co_await stops.lock();
    for (auto& [id, stop] : *table)
        stop.send(true);
    table->clear();
}

asio::awaitable<void> LocalMediaManager::stop(std::string id)
{
    auto table = co_await stops.lock();
    if (auto it = table->find(id); it != table->end()) {
        it->second.send(true);
        table->erase(it);
    }
}

}  // namespace mirava::app_state
