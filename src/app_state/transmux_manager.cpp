/*
 * Starts, registers and ends stream playback sessions, and bounds the prewarmed ones that are
 * still unclaimed. A prewarm reserves a place, starts its session, puts it in the table and then
 * files it as unclaimed with a timed task. A claim, a set request flag or a stop takes it off that
 * list; otherwise the task calls stop when its time is up. The table sits behind an awaitable
 * lock, the list and the count of starting prewarms behind a plain mutex.
 */
#include "app_state/transmux_manager.h"

// g++ 12 reports a false mismatched new/delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>


#include <algorithm>

#include "base/text.h"
#include "models/records.h"

namespace mirava::app_state {

namespace asio = boost::asio;

TransmuxManager::TransmuxManager(asio::any_io_executor executor, std::shared_ptr<platform::ChildRegistry> children,
                                 runtime::DiagnosticsLog& log, outbound_proxy::EnvironmentChanges fetch_environment,
                                 transmux::StreamStartOptions options, runtime::Clock& clock)
    : sessions(executor),
      executor_(executor),
      children_(std::move(children)),
      log_(log),
      fetch_environment_(std::move(fetch_environment)),
      options_(std::move(options)),
      clock_(clock)
{
}

TransmuxManager::~TransmuxManager()
{
    // A destructor cannot suspend, so the table is read without its awaitable lock and the
    // sessions get the immediate end call.
    for (auto& [id, session] : sessions.unsafe_get())
        transmux::end_stream_session_now(session);
    claim_windows_->abort_all();
    tasks_->abort_all();
}

asio::awaitable<void> TransmuxManager::end_all()
{
    // Their owner ends them while the runtime still runs their abort: a
    // window left waiting on the clock would outlive the application.
    claim_windows_->abort_all();
    Sessions ending;
    {
        auto table = co_await sessions.lock();
        // The swap empties the shared table under the lock; the sessions are then ended from the
        // local map with the lock released.
        ending.swap(*table);
    }
    for (auto& [id, session] : ending)
        transmux::end_stream_session_now(session);
}

asio::awaitable<Result<transmux::StartedStreamSession>> TransmuxManager::start_session(std::string url,
                                                                                       models::StreamKind stream_kind)
{
    transmux::SessionContext context{executor_, children_, tasks_, &log_, fetch_environment_};
    co_return co_await transmux::start_stream_session(context, options_, std::move(url), stream_kind);
}

asio::awaitable<Result<models::PreparedStream>> TransmuxManager::start(std::string url, models::StreamKind stream_kind)
{
    auto started = co_await start_session(std::move(url), stream_kind);
    if (!started)
        co_return started.error();
    {
        auto table = co_await sessions.lock();
        (*table)[started->prepared.id] = std::move(started->session);
    }
    co_return started->prepared;
}

asio::awaitable<void> TransmuxManager::stop(std::string id)
{
    {
        // Dropping the entry first frees its prewarm place before the session has finished ending,
        // and lets a claim window still waiting on this id return without acting.
        std::lock_guard lock(unclaimed_mutex_);
        std::erase_if(unclaimed_, [&id](const Unclaimed& u) { return u.id == id; });
    }
    std::optional<transmux::TransmuxSession> session;
    {
        auto table = co_await sessions.lock();
        if (auto it = table->find(id); it != table->end()) {
            // Moving the session out and erasing its entry under one lock hands it to a single
            // caller: a second stop for the same id finds nothing to end.
            session = std::move(it->second);
            table->erase(it);
        }
    }
    if (session)
        co_await transmux::end_stream_session(std::move(*session));
}

asio::awaitable<std::optional<models::PreparedStream>> TransmuxManager::prewarm(models::CastMediaItem item)
{
    // The sessions already announced keep their places: their pages may
    // still be on their way.
    auto place = reserve_unclaimed();
    if (!place) {
        log_.append(fmt::format("stream playback prewarm skipped title={} reason=limit url={}", item.title,
                                url_for_log(item.url)));
        co_return std::nullopt;
    }
    log_.append(fmt::format("stream playback prewarm start title={} url={}", item.title, url_for_log(item.url)));
    auto started = co_await start_session(item.url, item.stream_kind);
    if (!started) {
        log_.append(fmt::format("stream playback prewarm failed title={} error={}", item.title,
                                started.error().message));
        co_return std::nullopt;
    }
    auto requested = started->session.requested;
    models::PreparedStream prepared = started->prepared;
    {
        auto table = co_await sessions.lock();
        (*table)[prepared.id] = std::move(started->session);
    }
    // The table entry has to exist by now, since the claim window started here ends the session by
    // looking up its id there.
    keep_unclaimed(std::move(place), prepared.id, std::move(requested));
    log_.append(fmt::format("stream playback prewarm ready title={} playback={}", item.title, prepared.playback_url));
    co_return prepared;
}

void TransmuxManager::claim(std::string_view id)
{
    std::lock_guard lock(unclaimed_mutex_);
    std::erase_if(unclaimed_, [id](const Unclaimed& u) {
        if (u.id != id)
            return false;
        // end_if_unclaimed holds the same flag and returns when it finds it set, so the session
        // outlives its window.
        u.requested->store(true);
        return true;
    });
}

// The manager is not deleted: the pointer only tells whose count to lower.
void TransmuxManager::GiveBackPlace::operator()(TransmuxManager* manager) const
{
    std::lock_guard lock(manager->unclaimed_mutex_);
    --manager->unclaimed_starting_;
}

TransmuxManager::UnclaimedPlace TransmuxManager::reserve_unclaimed()
{
    std::lock_guard lock(unclaimed_mutex_);
    // Sessions whose flag was set without a claim are still listed, so they are swept out before
    // counting. With a limit of 4, three unclaimed and one starting refuse a new prewarm; if one
    // of those three has been requested, 2 + 1 leaves room and the starting count becomes 2.
    std::erase_if(unclaimed_, [](const Unclaimed& u) { return u.requested->load(); });
    if (unclaimed_.size() + unclaimed_starting_ >= prewarm_limits_.unclaimed)
        return nullptr;
    ++unclaimed_starting_;
    return UnclaimedPlace(this);
}

void TransmuxManager::keep_unclaimed(UnclaimedPlace place, std::string id, std::shared_ptr<std::atomic<bool>> requested)
{
    // Gives up the place without running its deleter, because the count is lowered by hand below
    // and doing both would subtract twice. Lowering it and adding the entry under one lock keeps
    // their sum unchanged, so no other prewarm can take the place in between.
    place.release();
    {
        std::lock_guard lock(unclaimed_mutex_);
        --unclaimed_starting_;
        unclaimed_.push_back(Unclaimed{id, requested});
    }
    claim_windows_->spawn(executor_, end_if_unclaimed(weak_from_this(), clock_, std::move(id), std::move(requested),
                                                      clock_.now() + prewarm_limits_.claim_window),
                          "prewarm claim window");
}

asio::awaitable<void> TransmuxManager::end_if_unclaimed(std::weak_ptr<TransmuxManager> manager, runtime::Clock& clock,
                                                        std::string id, std::shared_ptr<std::atomic<bool>> requested,
                                                        runtime::Clock::time_point until)
{
    co_await clock.sleep_until(until);
    // Only a weak pointer is held through the sleep, so a waiting window does not keep the manager
    // alive.
    auto self = manager.lock();
    if (!self || requested->load())
        co_return;
    {
        // The block releases this mutex before stop is called, which locks it again itself.
        std::lock_guard lock(self->unclaimed_mutex_);
        if (std::none_of(self->unclaimed_.begin(), self->unclaimed_.end(),
                         [&id](const Unclaimed& u) { return u.id == id; }))
            co_return;  // stopped or ended meanwhile
    }
    self->log_.append(fmt::format("stream playback prewarm ended unclaimed id={} reason=timeout", id));
    co_await self->stop(std::move(id));
}

}  // namespace mirava::app_state
