#include "loopback_http/session_server.h"

// g++ 12 reports a false mismatched new/delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/text.h"
#include "platform/sockets.h"
#include "runtime/stream_io.h"

namespace mirava::loopback_http {

namespace asio = boost::asio;
using asio::ip::tcp;

Result<LoopbackListener> bind_loopback_listener(asio::any_io_executor executor)
{
    auto acceptor = platform::open_tcp_listener(executor, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    if (!acceptor)
        return make_error("loopback.bind", os_error_text(acceptor.error().value()));
    boost::system::error_code ec;
    const auto local = acceptor->local_endpoint(ec);
    if (ec)
        return make_error("loopback.bind", os_error_text(ec.value()));
    return LoopbackListener{std::move(*acceptor), local.port()};
}

namespace {

asio::awaitable<void> stopped(StopReceiver stop) { co_await stop.recv(); }

}  // namespace

asio::awaitable<void> serve_session(tcp::acceptor listener, StopReceiver stop, std::shared_ptr<runtime::TaskGroup> tasks,
                                    std::string name, std::size_t max_connections, ConnectionHandler handler)
{
    // Connections get strands of their own, not the loop's.
    ConnectionTasks connections{std::move(tasks), listener.get_executor(), std::move(name)};
    auto serving = serve_until(stopped(std::move(stop)), listener,
                               {.max_connections = max_connections, .close_when_full = true},
                               std::move(connections), std::move(handler));
    co_await std::move(serving);
}

asio::awaitable<std::string> read_request_once(tcp::socket& socket, std::size_t max_bytes,
                                               std::chrono::steady_clock::duration timeout)
{
    using namespace asio::experimental::awaitable_operators;
    std::string buffer(max_bytes, '\0');
    asio::steady_timer timer(socket.get_executor(), timeout);
    auto result = co_await (socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable)) ||
                            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (result.index() != 0)
        co_return std::string();
    auto [ec, n] = std::get<0>(result);
    buffer.resize(ec ? 0 : n);
    co_return buffer;
}

asio::awaitable<bool> write_all_within(tcp::socket& socket, std::string_view bytes,
                                       std::chrono::steady_clock::duration piece_timeout)
{
    while (!bytes.empty()) {
        const std::string_view piece = bytes.substr(0, LOOPBACK_WRITE_PIECE_BYTES);
        const auto outcome = co_await runtime::write_with_deadline(socket, piece, piece_timeout, runtime::steady_clock());
        if (outcome == runtime::WriteOutcome::timed_out)
            runtime::reset_connection(socket);
        if (outcome != runtime::WriteOutcome::written)
            co_return false;
        bytes.remove_prefix(piece.size());
    }
    co_return true;
}

}  // namespace mirava::loopback_http
