#pragma once
// The time that session code reads and waits on (the receiver's
// connections and event notifications, SSDP, the loopback servers), handed
// to it instead of read from the system: the program hands in the steady
// clock, a test a clock that moves only when the test moves it, so that a
// time limit is tested without waiting for it to pass.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace mirava::runtime {

// A pending call of a clock, made at most once; cancelling or dropping the
// handle before it is due means it is never made.
class Alarm {
public:
    struct Control {
        virtual ~Control() = default;
        virtual void cancel() = 0;
    };

    Alarm() = default;
    explicit Alarm(std::unique_ptr<Control> control) : control_(std::move(control)) {}
    Alarm(Alarm&& other) noexcept = default;
    Alarm& operator=(Alarm&& other) noexcept
    {
        cancel();
        control_ = std::move(other.control_);
        return *this;
    }
    ~Alarm() { cancel(); }

    void cancel()
    {
        if (control_)
            control_->cancel();
        control_.reset();
    }

private:
    std::unique_ptr<Control> control_;
};

class Clock {
public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;

    virtual time_point now() const = 0;

    // Suspends the calling task until `until`. An abort of the task ends
    // the wait with operation_aborted, as runtime::sleep_for's does.
    virtual boost::asio::awaitable<void> sleep_until(time_point until) = 0;
    boost::asio::awaitable<void> sleep_for(duration wait) { return sleep_until(now() + wait); }

    // Calls `on_expiry` on `executor` at `until`, unless the alarm is
    // cancelled or dropped first. Set and cancel it on that executor (the
    // task's strand): then a cancel never races the call.
    virtual Alarm set_alarm(boost::asio::any_io_executor executor, time_point until,
                            std::function<void()> on_expiry) = 0;
    Alarm set_alarm_after(boost::asio::any_io_executor executor, duration wait, std::function<void()> on_expiry)
    {
        return set_alarm(std::move(executor), now() + wait, std::move(on_expiry));
    }
};

// The system's steady clock; it holds no state of its own.
Clock& steady_clock();

}  // namespace mirava::runtime
