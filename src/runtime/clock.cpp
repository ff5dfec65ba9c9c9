#include "runtime/clock.h"

// g++ 12 reports a false mismatched new/delete on Asio's coroutine frames
// (its frames use their own operator new and delete in pairs).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace mirava::runtime {

namespace asio = boost::asio;

namespace {

class SteadyAlarm final : public Alarm::Control {
public:
    SteadyAlarm(const asio::any_io_executor& executor, Clock::time_point until, std::function<void()> on_expiry)
        : timer_(executor, until), live_(std::make_shared<bool>(true))
    {
        // A wait that has completed but whose handler has not run yet is not
        // cancelled by the timer's cancel: the flag stops it then.
        timer_.async_wait(asio::bind_executor(executor, [live = live_, on_expiry = std::move(on_expiry)](
                                                            boost::system::error_code ec) {
            if (ec || !*live)
                return;
            *live = false;
            on_expiry();
        }));
    }

    void cancel() override
    {
        *live_ = false;
        timer_.cancel();
    }

private:
    asio::steady_timer timer_;
    std::shared_ptr<bool> live_;
};

class SteadyClock final : public Clock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }

    asio::awaitable<void> sleep_until(time_point until) override
    {
        asio::steady_timer timer(co_await asio::this_coro::executor, until);
        co_await timer.async_wait(asio::use_awaitable);
    }

    Alarm set_alarm(asio::any_io_executor executor, time_point until, std::function<void()> on_expiry) override
    {
        return Alarm(std::make_unique<SteadyAlarm>(executor, until, std::move(on_expiry)));
    }
};

}  // namespace

Clock& steady_clock()
{
    static SteadyClock clock;
    return clock;
}

}  // namespace mirava::runtime
