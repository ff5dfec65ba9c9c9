#pragma once
// An asynchronous mutex with one permit. Waiters suspend without blocking a
// thread and are admitted in the order they arrived (FIFO), so no waiter
// starves. A waiter whose task is aborted leaves the queue and releases
// nothing: only a Guard that was handed out unlocks.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace mirava::runtime {

namespace asio = boost::asio;

class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* owner) : owner_(owner) {}
        Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept
        {
            if (this != &other) {
                unlock();
                owner_ = std::exchange(other.owner_, nullptr);
            }
            return *this;
        }
        ~Guard() { unlock(); }
        bool owns_lock() const { return owner_ != nullptr; }
        void unlock()
        {
            if (auto* owner = std::exchange(owner_, nullptr))
                owner->release();
        }

    private:
        AsyncMutex* owner_ = nullptr;
    };

    explicit AsyncMutex(asio::any_io_executor executor) : permit_(std::move(executor), 1) {}
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Waits for the permit. Throws operation_aborted when the waiting task is
    // cancelled; the permit is then untouched.
    asio::awaitable<Guard> lock()
    {
        // The one buffered message is the permit being held; a sender that
        // finds the buffer full waits in the channel's FIFO queue.
        co_await permit_.async_send(boost::system::error_code{}, asio::use_awaitable);
        co_return Guard{this};
    }

    // Takes the permit only when it is free at once.
    bool try_lock_raw() { return permit_.try_send(boost::system::error_code{}); }

private:
    void release()
    {
        // Taking the buffered message lets the oldest waiting sender in.
        permit_.try_receive([](boost::system::error_code) {});
    }

    asio::experimental::concurrent_channel<void(boost::system::error_code)> permit_;
};

// A value that is only reached through an AsyncMutex.
template <class T>
class Locked {
public:
    template <class... Args>
    explicit Locked(asio::any_io_executor executor, Args&&... args)
        : mutex_(std::move(executor)), value_(std::forward<Args>(args)...)
    {
    }

    class Access {
    public:
        Access(AsyncMutex::Guard guard, T& value) : guard_(std::move(guard)), value_(&value) {}
        T* operator->() const { return value_; }
        T& operator*() const { return *value_; }
        void unlock() { guard_.unlock(); value_ = nullptr; }

    private:
        AsyncMutex::Guard guard_;
        T* value_;
    };

    asio::awaitable<Access> lock()
    {
        auto guard = co_await mutex_.lock();
        co_return Access{std::move(guard), value_};
    }

    // For start-up and tests, before any task can race: no lock taken.
    T& unsafe_get() { return value_; }

private:
    AsyncMutex mutex_;
    T value_;
};

}  // namespace mirava::runtime
