#pragma once
// A work backlog: pieces of work one side hands to tasks of another and
// that are not done yet, with a limit the handing side can wait on. A
// producer that outruns its consumer then waits for room rather than
// growing the queue (and the memory behind it) without bound.
//
//   auto backlog = std::make_shared<WorkBacklog>(64);
//   // producer, before handing on:
//   if (!co_await backlog->wait_for_room(5s, clock)) ...;   // still full: hand on anyway or give up
//   // the spawned task holds an entry for as long as it runs:
//   spawn(ex, work(WorkBacklog::enter(backlog)));
//
// The limit is soft: producers that find room at the same moment may each
// enter, so it can be passed by as many as run at once.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/clock.h"

namespace mirava::runtime {

class WorkBacklog {
public:
    explicit WorkBacklog(std::size_t limit) : limit_(limit) {}
    WorkBacklog(const WorkBacklog&) = delete;
    WorkBacklog& operator=(const WorkBacklog&) = delete;

    // Counts one piece of work until it is dropped.
    class Entry {
    public:
        Entry() = default;
        explicit Entry(std::shared_ptr<WorkBacklog> backlog) : backlog_(std::move(backlog)) {}
        Entry(Entry&& other) noexcept = default;
        Entry& operator=(Entry&& other) noexcept
        {
            if (this != &other) {
                release();
                backlog_ = std::move(other.backlog_);
            }
            return *this;
        }
        ~Entry() { release(); }

    private:
        void release()
        {
            if (auto backlog = std::move(backlog_))
                backlog->leave();
        }
        std::shared_ptr<WorkBacklog> backlog_;
    };

    // A null backlog gives an entry that counts nothing.
    static Entry enter(std::shared_ptr<WorkBacklog> backlog);
    // An entry only while fewer than `limit` are pending; otherwise nothing,
    // and nothing is counted (for work that is refused rather than waited for).
    static std::optional<Entry> try_enter(std::shared_ptr<WorkBacklog> backlog);

    std::size_t pending() const;
    std::size_t limit() const { return limit_; }

    // Returns true as soon as fewer than `limit` pieces are pending, false
    // when `patience` passed first on `clock`. Each piece that ends wakes
    // one waiter.
    boost::asio::awaitable<bool> wait_for_room(Clock::duration patience, Clock& clock);

private:
    using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    struct Waiter {
        explicit Waiter(const boost::asio::any_io_executor& executor) : wake(executor, 1) {}
        Channel wake;
        bool waiting = true;
    };

    void leave();

    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::size_t pending_ = 0;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace mirava::runtime
