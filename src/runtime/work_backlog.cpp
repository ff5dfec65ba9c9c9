#include "runtime/work_backlog.h"

// g++ 12 reports a false mismatched new/delete on Asio's coroutine frames
// (its frames use their own operator new and delete in pairs).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace mirava::runtime {

namespace asio = boost::asio;

WorkBacklog::Entry WorkBacklog::enter(std::shared_ptr<WorkBacklog> backlog)
{
    if (!backlog)
        return Entry();
    {
        std::lock_guard lock(backlog->mutex_);
        ++backlog->pending_;
    }
    return Entry(std::move(backlog));
}

std::optional<WorkBacklog::Entry> WorkBacklog::try_enter(std::shared_ptr<WorkBacklog> backlog)
{
    {
        std::lock_guard lock(backlog->mutex_);
        if (backlog->pending_ >= backlog->limit_)
            return std::nullopt;
        ++backlog->pending_;
    }
    return Entry(std::move(backlog));
}

std::size_t WorkBacklog::pending() const
{
    std::lock_guard lock(mutex_);
    return pending_;
}

void WorkBacklog::leave()
{
    std::shared_ptr<Waiter> woken;
    {
        std::lock_guard lock(mutex_);
        --pending_;
        // Waiters that gave up (or were aborted) are skipped, so that the
        // room goes to one that still waits.
        while (!waiters_.empty() && !woken) {
            auto next = std::move(waiters_.front());
            waiters_.pop_front();
            if (next->waiting) {
                next->waiting = false;
                woken = std::move(next);
            }
        }
    }
    if (woken)
        woken->wake.try_send(boost::system::error_code{});
}

asio::awaitable<bool> WorkBacklog::wait_for_room(Clock::duration patience, Clock& clock)
{
    const auto executor = co_await asio::this_coro::executor;
    const auto until = clock.now() + patience;
    for (;;) {
        auto waiter = std::make_shared<Waiter>(executor);
        {
            std::lock_guard lock(mutex_);
            if (pending_ < limit_)
                co_return true;
            if (clock.now() >= until)
                co_return false;
            waiters_.push_back(waiter);
        }
        // However the wait ends (woken, timed out, aborted), the waiter no
        // longer takes a wake-up meant for another.
        struct StopWaiting {
            WorkBacklog& backlog;
            std::shared_ptr<Waiter> waiter;
            ~StopWaiting()
            {
                std::lock_guard lock(backlog.mutex_);
                waiter->waiting = false;
            }
        } stop_waiting{*this, waiter};
        auto alarm = clock.set_alarm(executor, until, [waiter] { waiter->wake.try_send(boost::system::error_code{}); });
        co_await waiter->wake.async_receive(asio::as_tuple(asio::use_awaitable));
        alarm.cancel();
    }
}

}  // namespace mirava::runtime
