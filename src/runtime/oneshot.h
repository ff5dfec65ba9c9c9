#pragma once
// One-shot channel: one value, sent at most once. Dropping the sender
// without sending closes the channel, which the receiver sees as nullopt.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace mirava::runtime {

namespace asio = boost::asio;

template <class T>
using OneshotChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

template <class T>
class OneshotSender {
public:
    OneshotSender() = default;
    explicit OneshotSender(std::shared_ptr<OneshotChannel<T>> channel) : channel_(std::move(channel)) {}
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept
    {
        if (this != &other) {
            close();
            channel_ = std::move(other.channel_);
        }
        return *this;
    }
    ~OneshotSender() { close(); }

    // False when already sent or the receiver has gone.
    bool send(T value)
    {
        auto channel = std::exchange(channel_, nullptr);
        return channel && channel->try_send(boost::system::error_code{}, std::move(value));
    }
    bool valid() const { return channel_ != nullptr; }

private:
    void close()
    {
        if (auto channel = std::exchange(channel_, nullptr))
            channel->close();
    }
    std::shared_ptr<OneshotChannel<T>> channel_;
};

template <class T>
class OneshotReceiver {
public:
    OneshotReceiver() = default;
    explicit OneshotReceiver(std::shared_ptr<OneshotChannel<T>> channel) : channel_(std::move(channel)) {}

    // The value, or nullopt when the sender was dropped unsent. Throws
    // operation_aborted when the waiting task is cancelled.
    asio::awaitable<std::optional<T>> recv()
    {
        if (!channel_)
            co_return std::nullopt;
        auto [ec, value] = co_await channel_->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec)
            co_return std::nullopt;
        co_return std::optional<T>(std::move(value));
    }

    // Ends a wait under way, and every later one, with nullopt.
    void close()
    {
        if (channel_)
            channel_->close();
    }

    // Without waiting: the value when it has arrived.
    std::optional<T> try_recv()
    {
        std::optional<T> out;
        if (channel_)
            channel_->try_receive([&](boost::system::error_code ec, T value) {
                if (!ec)
                    out = std::move(value);
            });
        return out;
    }

private:
    std::shared_ptr<OneshotChannel<T>> channel_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot(asio::any_io_executor executor)
{
    auto channel = std::make_shared<OneshotChannel<T>>(std::move(executor), 1);
    return {OneshotSender<T>(channel), OneshotReceiver<T>(channel)};
}

}  // namespace mirava::runtime
