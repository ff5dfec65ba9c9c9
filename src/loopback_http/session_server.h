#pragma once
// What the loopback servers of the playback sessions share (the HLS server
// of a stream session, the local file server and the remote media proxy):
// a 127.0.0.1 listener, the session's stop signal, the limits a local
// client is held to, the accept policy, one read for the request and a
// write that a client that stops reading cannot hold up. The read and the
// write take any stream (a TCP socket in the program, an in-memory one in
// a test) and measure their limits on the clock they are handed.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "loopback_http/server.h"
#include "runtime/clock.h"
#include "runtime/oneshot.h"
#include "runtime/stream_io.h"
#include "runtime/task_group.h"

namespace mirava::loopback_http {

// The stop signal of a loopback session: sent, or its sender dropped.
using StopSender = runtime::OneshotSender<bool>;
using StopReceiver = runtime::OneshotReceiver<bool>;

// What one loopback session server lets a client hold. Any local process
// can connect to its port, so it serves at most 16 connections at once;
// with all 16 taken, one that has sent no byte for a second gives its place
// to a new connection (the one that has waited longest), and otherwise the
// new one is closed as it is accepted. A client that sends nothing is
// dropped at the read limit, and one that stops taking its reply at the
// write limit, which bounds each piece of a reply: at most
// WRITE_PIECE_BYTES, or a wait until the peer takes more of a file.
inline constexpr std::size_t LOOPBACK_MAX_CONNECTIONS = 16;
inline constexpr std::chrono::seconds LOOPBACK_IDLE_GIVE_WAY_AFTER{1};
inline constexpr std::chrono::seconds LOOPBACK_REQUEST_READ_TIMEOUT{20};
inline constexpr std::chrono::seconds LOOPBACK_WRITE_TIMEOUT{60};
inline constexpr std::size_t LOOPBACK_WRITE_PIECE_BYTES = 64 * 1024;

struct LoopbackLimits {
    std::size_t max_connections = LOOPBACK_MAX_CONNECTIONS;
    runtime::Clock::duration idle_give_way_after = LOOPBACK_IDLE_GIVE_WAY_AFTER;
    runtime::Clock::duration read_timeout = LOOPBACK_REQUEST_READ_TIMEOUT;
    runtime::Clock::duration write_timeout = LOOPBACK_WRITE_TIMEOUT;
    // What the time limits are measured on; it outlives the server.
    runtime::Clock* clock = &runtime::steady_clock();
};

// A 127.0.0.1 listener on a port the system picks; its port.
struct LoopbackListener {
    boost::asio::ip::tcp::acceptor acceptor;
    std::uint16_t port = 0;
};
Result<LoopbackListener> bind_loopback_listener(boost::asio::any_io_executor executor);

// Serves a session's listener until its stop signal: at most
// `limits.max_connections` at once, an idle one giving way or a further one
// closed as it is accepted (see LOOPBACK_MAX_CONNECTIONS); each connection
// runs `handler` as a task of `tasks` named `name`, on a strand of its own,
// once its peer's first byte is there (within the read limit). The
// listener closes when the loop ends; connections may outlive it.
boost::asio::awaitable<void> serve_session(boost::asio::ip::tcp::acceptor listener, StopReceiver stop,
                                           std::shared_ptr<runtime::TaskGroup> tasks, std::string name,
                                           LoopbackLimits limits, ConnectionHandler handler);

// One read of at most `max_bytes`, bounded by `timeout` on `clock`; empty
// when the peer closed, failed or sent nothing in time (the stream's I/O
// is cancelled then).
template <class Stream>
boost::asio::awaitable<std::string> read_request_once(Stream& stream, std::size_t max_bytes,
                                                      runtime::Clock::duration timeout,
                                                      runtime::Clock& clock = runtime::steady_clock())
{
    namespace asio = boost::asio;
    std::string buffer(max_bytes, '\0');
    // (The executor is taken in a statement of its own: g++ 12 mishandles
    // temporaries in a full expression that also suspends.)
    const auto executor = co_await asio::this_coro::executor;
    runtime::IoDeadline deadline(stream, executor, timeout, clock);
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    deadline.cancel();
    buffer.resize(ec ? 0 : n);
    co_return buffer;
}

// Writes all of `bytes`, each piece of LOOPBACK_WRITE_PIECE_BYTES within
// `piece_timeout` on `clock`; false when a write failed or timed out (the
// connection is reset then).
template <class Stream>
boost::asio::awaitable<bool> write_all_within(Stream& stream, std::string_view bytes,
                                              runtime::Clock::duration piece_timeout,
                                              runtime::Clock& clock = runtime::steady_clock())
{
    while (!bytes.empty()) {
        const std::string_view piece = bytes.substr(0, LOOPBACK_WRITE_PIECE_BYTES);
        const auto outcome = co_await runtime::write_with_deadline(stream, piece, piece_timeout, clock);
        if (outcome == runtime::WriteOutcome::timed_out)
            runtime::reset_connection(stream);
        if (outcome != runtime::WriteOutcome::written)
            co_return false;
        bytes.remove_prefix(piece.size());
    }
    co_return true;
}

}  // namespace mirava::loopback_http
