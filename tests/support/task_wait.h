#pragma once
// A bounded wait for the end of every task of a group: what a test waits
// on instead of polling for what the tasks leave behind (a listener that
// closes as its server's task ends).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>

#include "runtime/runtime.h"
#include "runtime/task_group.h"

namespace mirava::testing {

// A task's work that never ends of itself: it runs until it is aborted.
inline boost::asio::awaitable<void> until_aborted()
{
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                    boost::asio::steady_timer::time_point::max());
    co_await never.async_wait(boost::asio::use_awaitable);
}

inline boost::asio::awaitable<void> all_ended(std::shared_ptr<runtime::TaskGroup> tasks) { co_await tasks->wait(); }

// Whether every task of `tasks` (those spawned while waiting too) ended
// within `limit`; past it the wait goes on without the test.
inline bool tasks_end_within(runtime::Runtime& rt, std::shared_ptr<runtime::TaskGroup> tasks,
                             std::chrono::steady_clock::duration limit = std::chrono::seconds(5))
{
    auto ended = boost::asio::co_spawn(rt.executor(), all_ended(std::move(tasks)), boost::asio::use_future);
    return ended.wait_for(limit) == std::future_status::ready;
}

}  // namespace mirava::testing
