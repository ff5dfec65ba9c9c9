#pragma once
// A clock that moves only when the test moves it. Each wait and alarm that
// the move makes due is woken on its own executor, in the order of their
// times, so a test can pass a time limit in an instant and see what the
// code under test does at it.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/clock.h"

namespace mirava::testing {

class ManualClock final : public runtime::Clock {
public:
    explicit ManualClock(time_point start = time_point{} + std::chrono::hours(1)) : now_(start) {}

    time_point now() const override
    {
        std::lock_guard lock(mutex_);
        return now_;
    }

    // Moves the time on and wakes what is due by then.
    void advance(duration by)
    {
        std::vector<std::function<void()>> due;
        {
            std::lock_guard lock(mutex_);
            now_ += by;
            std::multimap<time_point, std::uint64_t> order;
            for (const auto& [id, waiter] : waiters_)
                if (waiter.until <= now_)
                    order.emplace(waiter.until, id);
            for (const auto& [until, id] : order) {
                due.push_back(std::move(waiters_.at(id).wake));
                waiters_.erase(id);
            }
            changed_.notify_all();
        }
        for (auto& wake : due)
            wake();
    }

    // The waits and alarms not yet due: a test can see that the code has
    // reached its wait before it moves the time.
    std::size_t pending() const
    {
        std::lock_guard lock(mutex_);
        return waiters_.size();
    }
    // Whether `count` waits and alarms are pending within `limit` of real
    // time: the code under test, run on other threads, has reached them.
    bool pending_within(std::size_t count, std::chrono::steady_clock::duration limit = std::chrono::seconds(5)) const
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return waiters_.size() == count; });
    }

    boost::asio::awaitable<void> sleep_until(time_point until) override
    {
        namespace asio = boost::asio;
        using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
        // The clock's wake is a send on a channel of one place, which the
        // wait takes whether it comes before the wait has begun or after;
        // it may come from any thread, and after an abort has ended this
        // frame (the channel is shared with it).
        auto wake = std::make_shared<Wake>(co_await asio::this_coro::executor, 1);
        std::uint64_t id = 0;
        {
            std::lock_guard lock(mutex_);
            if (until <= now_)
                co_return;
            id = add_locked(until, [wake] { wake->try_send(boost::system::error_code{}); });
        }
        // However the wait ends, also when its frame is dropped with the
        // event loop, the clock no longer holds it.
        struct Forget {
            ManualClock& clock;
            std::uint64_t id;
            ~Forget() { clock.forget(id); }
        } forget{*this, id};
        auto [ec] = co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec)
            throw boost::system::system_error(asio::error::operation_aborted);
    }

    runtime::Alarm set_alarm(boost::asio::any_io_executor executor, time_point until,
                             std::function<void()> on_expiry) override
    {
        auto live = std::make_shared<bool>(true);
        auto fire = [executor, live, on_expiry = std::move(on_expiry)] {
            boost::asio::post(executor, [live, on_expiry] {
                if (!*live)
                    return;
                *live = false;
                on_expiry();
            });
        };
        std::uint64_t id = 0;
        {
            std::lock_guard lock(mutex_);
            if (until <= now_) {
                fire();
                return runtime::Alarm(std::make_unique<Control>(*this, live, 0));
            }
            id = add_locked(until, std::move(fire));
        }
        return runtime::Alarm(std::make_unique<Control>(*this, live, id));
    }

private:
    struct Waiter {
        time_point until;
        std::function<void()> wake;
    };

    struct Control final : runtime::Alarm::Control {
        Control(ManualClock& clock, std::shared_ptr<bool> live, std::uint64_t id)
            : clock(clock), live(std::move(live)), id(id)
        {
        }
        void cancel() override
        {
            *live = false;
            clock.forget(id);
        }
        ManualClock& clock;
        std::shared_ptr<bool> live;
        std::uint64_t id;
    };

    std::uint64_t add_locked(time_point until, std::function<void()> wake)
    {
        const auto id = ++next_id_;
        waiters_.emplace(id, Waiter{until, std::move(wake)});
        changed_.notify_all();
        return id;
    }

    void forget(std::uint64_t id)
    {
        std::lock_guard lock(mutex_);
        if (waiters_.erase(id) > 0)
            changed_.notify_all();
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;  // the waiters changed
    time_point now_;
    std::uint64_t next_id_ = 0;
    std::map<std::uint64_t, Waiter> waiters_;
};

}  // namespace mirava::testing
