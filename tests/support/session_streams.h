#pragma once
// What a test hands a server's connection code in place of a socket, on an
// io_context that the test runs itself: Beast's in-memory stream (with its
// fail count, to fail the n-th read or write), and a stream whose peer
// stops taking what is written, to meet the write limit.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include <dirent.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace mirava::testing {

// Runs `io` until `done()` holds, at most `limit`; whether it came to hold.
// Handlers are run as they come: nothing sleeps.
inline bool run_until(boost::asio::io_context& io, const std::function<bool()>& done,
                      std::chrono::steady_clock::duration limit = std::chrono::seconds(10))
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        io.run_one_for(std::chrono::milliseconds(50));
    }
    return true;
}

// What a server wrote to the peer end of an in-memory stream, and whether
// it has closed its end. Takes what was written; call it once the server
// is done (a peer still open is closed by the look).
struct Seen {
    std::string bytes;
    bool closed = false;
};

inline Seen seen_by(boost::beast::test::stream& peer, boost::asio::io_context& io)
{
    Seen seen{std::string(peer.str()), false};
    peer.clear();
    bool answered = false;
    char byte = 0;
    peer.async_read_some(boost::asio::buffer(&byte, 1), [&](boost::system::error_code ec, std::size_t) {
        answered = true;
        seen.closed = ec == boost::asio::error::eof;
    });
    io.poll();
    if (!answered) {
        peer.close();  // ends the read
        io.poll();
    }
    return seen;
}

// The descriptors this process has open: a session that ends gives back
// the ones it opened.
inline std::size_t open_descriptors()
{
    std::size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir))
            ++count;
        ::closedir(dir);
    }
    return count;
}

// A connection whose peer sends `input` (and later whatever the test
// `send`s), takes the first `taken` bytes
// written and then nothing more until the test lets it take more: a write
// beyond them waits until the stream is closed. Copies share one
// connection, so the test keeps one to look at what the server did with
// the one it handed over.
class StalledStream {
public:
    using executor_type = boost::asio::any_io_executor;
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

    StalledStream(executor_type executor, std::string input, std::size_t taken)
        : state_(std::make_shared<State>(std::move(executor), std::move(input), taken))
    {
    }

    executor_type get_executor() const { return state_->executor; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token)
    {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [state = state_, buffers](auto handler) {
                Handler any(std::move(handler));
                if (state->closed)
                    return complete(*state, std::move(any), boost::asio::error::eof, 0);
                if (state->input.empty()) {
                    // Until the peer sends more, the stream is closed or the
                    // read is cancelled.
                    cancel_on_signal(any, state, &State::pending_read);
                    state->pending_read.emplace(std::move(any));
                    state->pending_read_buffer = *boost::asio::buffer_sequence_begin(buffers);
                    return;
                }
                const std::size_t n = boost::asio::buffer_copy(buffers, boost::asio::buffer(state->input));
                state->input.erase(0, n);
                complete(*state, std::move(any), {}, n);
            },
            token);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token)
    {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [state = state_, buffers](auto handler) {
                Handler any(std::move(handler));
                if (state->closed)
                    return complete(*state, std::move(any), boost::asio::error::broken_pipe, 0);
                cancel_on_signal(any, state, &State::pending_write);
                state->pending_write.emplace(std::move(any));
                state->pending_bytes.resize(boost::asio::buffer_size(buffers));
                boost::asio::buffer_copy(boost::asio::buffer(state->pending_bytes), buffers);
                take_what_fits(*state);
            },
            token);
    }

    void close()
    {
        state_->closed = true;
        cancel_pending();
    }

    // Ends a read or write under way with operation_aborted and leaves the
    // stream open, as a socket's cancel() does.
    void cancel_pending()
    {
        if (auto read = take_pending(state_->pending_read))
            complete(*state_, std::move(*read), boost::asio::error::operation_aborted, 0);
        if (auto write = take_pending(state_->pending_write))
            complete(*state_, std::move(*write), boost::asio::error::operation_aborted, 0);
    }

    // The peer sends `more`, to a read that waits for it or the next one.
    void send(std::string more)
    {
        state_->input += more;
        if (auto read = take_pending(state_->pending_read)) {
            const std::size_t n =
                boost::asio::buffer_copy(state_->pending_read_buffer, boost::asio::buffer(state_->input));
            state_->input.erase(0, n);
            complete(*state_, std::move(*read), {}, n);
        }
    }

    // The peer takes `more` bytes, of a write that waits for room first.
    void take(std::size_t more)
    {
        state_->room += more;
        take_what_fits(*state_);
    }

    bool closed() const { return state_->closed; }
    // A write waits for the peer.
    bool stalled() const { return state_->pending_write.has_value(); }
    const std::string& taken() const { return state_->taken; }

private:
    struct State {
        State(executor_type executor, std::string input, std::size_t room)
            : executor(std::move(executor)), input(std::move(input)), room(room)
        {
        }
        executor_type executor;
        std::string input;
        std::size_t room;
        std::string taken;
        bool closed = false;
        // (Held in optionals: Asio 1.81's any_completion_handler does not
        // move-assign.)
        std::optional<Handler> pending_read;
        boost::asio::mutable_buffer pending_read_buffer;
        std::optional<Handler> pending_write;
        std::string pending_bytes;
    };

    static std::optional<Handler> take_pending(std::optional<Handler>& pending)
    {
        std::optional<Handler> taken;
        if (pending) {
            taken.emplace(std::move(*pending));
            pending.reset();
        }
        return taken;
    }

    // An operation that waits ends with operation_aborted when its
    // awaiting side cancels it (a select that another branch has won).
    static void cancel_on_signal(Handler& handler, const std::shared_ptr<State>& state,
                                 std::optional<Handler> State::*pending)
    {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        if (!slot.is_connected())
            return;
        slot.assign([weak = std::weak_ptr<State>(state), pending](boost::asio::cancellation_type) {
            if (auto state = weak.lock())
                if (auto waiting = take_pending((*state).*pending))
                    complete(*state, std::move(*waiting), boost::asio::error::operation_aborted, 0);
        });
    }

    // Like a socket's, the handler runs later, from the stream's executor
    // (the test's one thread).
    static void complete(State& state, Handler handler, boost::system::error_code ec, std::size_t n)
    {
        boost::asio::post(state.executor, [handler = std::move(handler), ec, n]() mutable { std::move(handler)(ec, n); });
    }

    static void take_what_fits(State& state)
    {
        if (!state.pending_write || state.room == 0)
            return;
        const std::size_t n = std::min(state.room, state.pending_bytes.size());
        state.taken.append(state.pending_bytes, 0, n);
        state.room -= n;
        complete(state, std::move(*take_pending(state.pending_write)), {}, n);
    }

    std::shared_ptr<State> state_;
};

// The same, cancelled as a socket is: what is under way ends with
// operation_aborted and the stream stays open for the next read or write,
// so that code which goes on after a cancel is seen doing so.
class SocketLikeStream : public StalledStream {
public:
    using StalledStream::StalledStream;
    void cancel(boost::system::error_code&) { cancel_pending(); }
};

}  // namespace mirava::testing
