#pragma once
// Tasks: coroutines spawned on the runtime with an abortable handle.
//
// Each task runs on a strand of its own, so its steps never overlap and an
// abort can be delivered safely from any thread. Dropping a handle detaches
// the task (it runs to its end); abort() asks it to stop at its next
// suspension point, where the awaited operation fails with operation_aborted.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include "runtime/watch.h"

namespace mirava::runtime {

namespace asio = boost::asio;

class TaskHandle {
public:
    TaskHandle() = default;

    // Requests cancellation; returns at once. Safe from any thread, and
    // harmless on a finished task.
    void abort() const;
    bool is_finished() const;
    // Waits until the task has ended (normally, by error or by abort).
    asio::awaitable<void> wait() const;
    bool valid() const { return state_ != nullptr; }

    struct State;
    explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<State> state_;
};

struct TaskHandle::State {
    explicit State(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;
    std::atomic<bool> finished{false};
    WatchSender<bool> done_tx;
    WatchReceiver<bool> done_rx;
    std::string name;
};

// Logs an exception that ended a task (anything but an abort) to the log
// its context was given (set_task_failure_log). Defined with the
// diagnostics log so that the runtime can report lost tasks.
void report_task_failure(const asio::any_io_executor& executor, const std::string& name, std::exception_ptr error);

template <class Awaitable>
TaskHandle spawn(asio::any_io_executor executor, Awaitable work, std::string name = "task")
{
    auto state = std::make_shared<TaskHandle::State>(executor);
    auto [tx, rx] = make_watch<bool>(false);
    state->done_tx = std::move(tx);
    state->done_rx = std::move(rx);
    state->name = std::move(name);
    asio::co_spawn(state->strand, std::move(work),
                   asio::bind_cancellation_slot(state->signal.slot(), [state, executor](std::exception_ptr error, auto&&...) {
                       state->finished = true;
                       state->done_tx.send(true);
                       if (error)
                           report_task_failure(executor, state->name, error);
                   }));
    return TaskHandle(state);
}

inline void TaskHandle::abort() const
{
    if (!state_ || state_->finished)
        return;
    asio::post(state_->strand, [state = state_] {
        if (!state->finished)
            state->signal.emit(asio::cancellation_type::terminal);
    });
}

inline bool TaskHandle::is_finished() const { return !state_ || state_->finished; }

inline asio::awaitable<void> TaskHandle::wait() const
{
    if (!state_)
        co_return;
    auto rx = state_->done_tx.subscribe();
    while (!state_->finished)
        if (!co_await rx.changed())
            break;
}

// Suspends the calling task for the given time (abortable).
inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace mirava::runtime
