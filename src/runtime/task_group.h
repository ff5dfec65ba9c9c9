#pragma once
// A task group: the tasks one owner spawned, so that it can abort them all
// and wait until they have ended. A server keeps one for its connections, a
// receiver one for its announcers, listeners and notifications.
//
// abort_all() also closes the group: a task spawned after it is aborted at
// once, so an accept that completes during a stop cannot leave a connection
// running. The destructor aborts what is left; an owner that must know its
// tasks are gone co_awaits wait() first.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "runtime/task.h"

namespace mirava::runtime {

class TaskGroup {
public:
    TaskGroup() = default;
    ~TaskGroup() { abort_all(); }
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    template <class Awaitable>
    TaskHandle spawn(asio::any_io_executor executor, Awaitable work, std::string name = "task")
    {
        auto handle = runtime::spawn(std::move(executor), std::move(work), std::move(name));
        bool closed;
        {
            std::lock_guard lock(mutex_);
            prune_if_due();
            tasks_.push_back(handle);
            closed = closed_;
        }
        if (closed)
            handle.abort();
        return handle;
    }

    // Aborts every task and closes the group. Safe from any thread.
    void abort_all()
    {
        std::vector<TaskHandle> tasks;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            tasks = tasks_;
        }
        for (auto& t : tasks)
            t.abort();
    }

    // Waits until every task spawned so far (and any spawned while waiting)
    // has ended.
    asio::awaitable<void> wait()
    {
        for (;;) {
            std::vector<TaskHandle> tasks;
            {
                std::lock_guard lock(mutex_);
                std::erase_if(tasks_, [](const TaskHandle& t) { return t.is_finished(); });
                tasks = tasks_;
            }
            if (tasks.empty())
                co_return;
            for (auto& t : tasks)
                co_await t.wait();
        }
    }

    std::size_t running() const
    {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (auto& t : tasks_)
            n += t.is_finished() ? 0 : 1;
        return n;
    }

    bool closed() const
    {
        std::lock_guard lock(mutex_);
        return closed_;
    }

private:
    // Ended tasks leave the list when it has doubled since the last pass:
    // a pass per spawn would cost a walk of every task still running, which
    // grows with them, on every spawn.
    void prune_if_due()
    {
        if (tasks_.size() < prune_at_)
            return;
        std::erase_if(tasks_, [](const TaskHandle& t) { return t.is_finished(); });
        prune_at_ = std::max<std::size_t>(MIN_PRUNE_AT, 2 * tasks_.size());
    }

    static constexpr std::size_t MIN_PRUNE_AT = 64;
    mutable std::mutex mutex_;
    std::vector<TaskHandle> tasks_;
    std::size_t prune_at_ = MIN_PRUNE_AT;
    bool closed_ = false;
};

}  // namespace mirava::runtime
