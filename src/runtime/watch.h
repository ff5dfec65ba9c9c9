/*
 * Sender and receivers share one mutex-guarded block holding the value, a version count, a closed
 * flag and the channels of the waiting receivers. A send stores the value, raises the version and
 * then wakes the waiters, which compare the version with the one they last saw. Wake-ups carry no
 * data, so sends that come close together merge into one change and only the latest value can be
 * read.
 */
#pragma once
// Watch channel: a value that changes over time. Receivers read the latest
// value and can wait for the next change; a dropped sender ends the waits.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace mirava::runtime {

namespace asio = boost::asio;

namespace detail {
using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

template <class T>
struct WatchShared {
    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    bool closed = false;
    std::vector<std::shared_ptr<WakeChannel>> waiters;

    void wake_all()
    {
        // The list is swapped out so that the sends run without the mutex; the shared pointers
        // keep each channel alive even if its waiter leaves meanwhile. Callers must not hold the
        // mutex, which is locked again here.
        std::vector<std::shared_ptr<WakeChannel>> woken;
        {
            std::lock_guard lock(mutex);
            woken.swap(waiters);
        }
        for (auto& w : woken)
            w->try_send(boost::system::error_code{});
    }
};
}  // namespace detail

template <class T>
class WatchReceiver {
public:
    WatchReceiver() = default;
    explicit WatchReceiver(std::shared_ptr<detail::WatchShared<T>> shared)
        : shared_(std::move(shared)), seen_(current_version())
    {
    }

    T borrow() const
    {
        std::lock_guard lock(shared_->mutex);
        return shared_->value;
    }

    // Waits until a value newer than the last one seen is sent. True on a
    // change, false when the sender is gone. Throws operation_aborted when
    // the waiting task is cancelled.
    asio::awaitable<bool> changed()
    {
        auto executor = co_await asio::this_coro::executor;
        for (;;) {
            // Room for one message keeps a wake-up that arrives after the lock is released but
            // before the receive starts.
            auto wake = std::make_shared<detail::WakeChannel>(executor, 1);
            {
                std::lock_guard lock(shared_->mutex);
                // Checked before `closed`, so a value sent just before the sender went is still
                // reported. After three sends from version 0, one call sets `seen_` to 3 and
                // returns true; the next one waits.
                if (shared_->version != seen_) {
                    seen_ = shared_->version;
                    co_return true;
                }
                if (shared_->closed)
                    co_return false;
                shared_->waiters.push_back(wake);
            }
            // A cancelled wait takes its channel off the list here; after a wake-up the list was
            // already emptied. The raw pointers require the receiver to keep its shared block
            // until the wait ends.
            struct Unregister {
                detail::WatchShared<T>* shared;
                detail::WakeChannel* wake;
                ~Unregister()
                {
                    std::lock_guard lock(shared->mutex);
                    std::erase_if(shared->waiters, [&](auto& w) { return w.get() == wake; });
                }
            } unregister{shared_.get(), wake.get()};
            co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
        }
    }

private:
    std::uint64_t current_version() const
    {
        if (!shared_)
            return 0;
        std::lock_guard lock(shared_->mutex);
        return shared_->version;
    }
    // Must stay declared before `seen_`, whose initialiser reads the version through it.
    std::shared_ptr<detail::WatchShared<T>> shared_;
    std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
public:
    WatchSender() = default;
    explicit WatchSender(std::shared_ptr<detail::WatchShared<T>> shared) : shared_(std::move(shared)) {}
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& other) noexcept
    {
        if (this != &other) {
            close();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    ~WatchSender() { close(); }

    void send(T value)
    {
        if (!shared_)
            return;
        {
            std::lock_guard lock(shared_->mutex);
            shared_->value = std::move(value);
            ++shared_->version;
        }
        shared_->wake_all();
    }

    // The new receiver starts at the current version, so only later sends count as changes for it.
    WatchReceiver<T> subscribe() const { return WatchReceiver<T>(shared_); }

private:
    void close()
    {
        // Emptying `shared_` first makes a second close, or the close of a moved-from sender, do
        // nothing.
        if (auto shared = std::exchange(shared_, nullptr)) {
            {
                std::lock_guard lock(shared->mutex);
                shared->closed = true;
            }
            shared->wake_all();
        }
    }
    std::shared_ptr<detail::WatchShared<T>> shared_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial)
{
    auto shared = std::make_shared<detail::WatchShared<T>>();
    // Set without raising the version, so the initial value can be borrowed but does not count as
    // a change.
    shared->value = std::move(initial);
    WatchSender<T> sender(shared);
    WatchReceiver<T> receiver(shared);
    return {std::move(sender), std::move(receiver)};
}

}  // namespace mirava::runtime
