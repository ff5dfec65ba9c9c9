#pragma once
// A UDP socket in memory, with what session code uses of
// asio::ip::udp::socket: async_send_to, async_receive_from and a
// receive_from that does not block. The test hands it datagrams from any
// sender, reads every send with the time of the test's clock, and can make
// any one operation fail, so that a loop can fail each step of a session
// in turn.
//
// Completions are posted, never made inside the call; a waiting receive
// ends with operation_aborted when its awaiting task is cancelled. Use it
// from one thread (the test's io_context).
#include <sys/socket.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/clock.h"

namespace mirava::testing {

class MemoryDatagramSocket {
public:
    using endpoint_type = boost::asio::ip::udp::endpoint;
    using executor_type = boost::asio::any_io_executor;

    struct Datagram {
        std::string bytes;
        endpoint_type peer;  // the sender of a received one, the destination of a sent one
        runtime::Clock::time_point at{};
        bool failed = false;  // a send that the socket refused
    };

    MemoryDatagramSocket(executor_type executor, const runtime::Clock& clock)
        : state_(std::make_shared<State>(std::move(executor), clock))
    {
    }

    // The test's side.
    void deliver(std::string bytes, endpoint_type from)
    {
        state_->inbox.push_back(Datagram{std::move(bytes), from, state_->clock.now()});
        state_->finish_waiting({});
    }
    // Every send in order, the failed one too.
    const std::vector<Datagram>& sends() const { return state_->sends; }
    std::size_t queued() const { return state_->inbox.size(); }
    // Operation `index` (0 for the first send or receive) fails with `error`.
    void fail_operation(std::size_t index, boost::system::error_code error = boost::asio::error::no_buffer_space)
    {
        state_->fail_at = index;
        state_->fail_with = error;
    }
    // Whether the chosen operation was reached.
    bool failure_injected() const { return state_->failed; }

    // The session's side.
    executor_type get_executor() const { return state_->executor; }

    template <class ConstBuffers, class Token>
    auto async_send_to(const ConstBuffers& buffers, const endpoint_type& destination, Token&& token)
    {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [state = state_, destination](auto handler, std::string bytes) {
                Datagram sent{std::move(bytes), destination, state->clock.now()};
                const auto ec = state->next_operation();
                sent.failed = static_cast<bool>(ec);
                const std::size_t length = ec ? 0 : sent.bytes.size();
                state->sends.push_back(std::move(sent));
                state->complete(Handler(std::move(handler)), ec, length);
            },
            token, to_string(buffers));
    }

    template <class MutableBuffers, class Token>
    auto async_receive_from(const MutableBuffers& buffers, endpoint_type& sender, int flags, Token&& token)
    {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [state = state_, buffers, &sender, flags](auto handler) {
                Handler erased(std::move(handler));
                if (const auto ec = state->next_operation())
                    return state->complete(std::move(erased), ec, 0);
                if (!state->inbox.empty())
                    return state->complete(std::move(erased), {}, state->take(buffers, sender, flags));
                auto slot = boost::asio::get_associated_cancellation_slot(erased);
                if (slot.is_connected())
                    slot.assign([weak = std::weak_ptr<State>(state)](boost::asio::cancellation_type) {
                        if (auto live = weak.lock())
                            live->finish_waiting(boost::asio::error::operation_aborted);
                    });
                state->waiting = Receive{boost::asio::mutable_buffer(*boost::asio::buffer_sequence_begin(buffers)),
                                         &sender, flags, std::move(erased)};
            },
            token);
    }

    template <class MutableBuffers>
    std::size_t receive_from(const MutableBuffers& buffers, endpoint_type& sender, int flags,
                             boost::system::error_code& ec)
    {
        ec = state_->next_operation();
        if (ec)
            return 0;
        if (state_->inbox.empty()) {
            ec = boost::asio::error::would_block;
            return 0;
        }
        return state_->take(buffers, sender, flags);
    }

    // Ends a waiting receive with bad_descriptor, as closing a socket does.
    void close() { state_->finish_waiting(boost::asio::error::bad_descriptor); }

private:
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

    struct Receive {
        boost::asio::mutable_buffer buffer;
        endpoint_type* sender;
        int flags;
        Handler handler;
    };

    struct State {
        State(executor_type executor, const runtime::Clock& clock) : executor(std::move(executor)), clock(clock) {}

        boost::system::error_code next_operation()
        {
            if (operations++ != fail_at)
                return {};
            failed = true;
            return fail_with;
        }

        // With MSG_TRUNC the length is the datagram's, as Linux reports it,
        // even when the buffer took only its start.
        template <class MutableBuffers>
        std::size_t take(const MutableBuffers& buffers, endpoint_type& sender, int flags)
        {
            Datagram next = std::move(inbox.front());
            inbox.pop_front();
            const std::size_t copied = boost::asio::buffer_copy(buffers, boost::asio::buffer(next.bytes));
            sender = next.peer;
            return (flags & MSG_TRUNC) ? next.bytes.size() : copied;
        }

        void finish_waiting(boost::system::error_code ec)
        {
            if (!waiting)
                return;
            if (!ec && inbox.empty())
                return;
            Receive receive = std::move(*waiting);
            waiting.reset();
            std::size_t length = 0;
            if (!ec) {
                boost::asio::get_associated_cancellation_slot(receive.handler).clear();
                length = take(receive.buffer, *receive.sender, receive.flags);
            }
            complete(std::move(receive.handler), ec, length);
        }

        // Posted through the socket's executor; the handler then runs on its
        // own (the awaiting task's strand).
        void complete(Handler handler, boost::system::error_code ec, std::size_t length)
        {
            boost::asio::post(executor, boost::asio::append(std::move(handler), ec, length));
        }

        executor_type executor;
        const runtime::Clock& clock;
        std::deque<Datagram> inbox;
        std::vector<Datagram> sends;
        std::optional<Receive> waiting;
        std::size_t operations = 0;
        std::optional<std::size_t> fail_at;
        boost::system::error_code fail_with;
        bool failed = false;
    };

    template <class ConstBuffers>
    static std::string to_string(const ConstBuffers& buffers)
    {
        std::string bytes(boost::asio::buffer_size(buffers), '\0');
        boost::asio::buffer_copy(boost::asio::buffer(bytes), buffers);
        return bytes;
    }

    std::shared_ptr<State> state_;
};

}  // namespace mirava::testing
