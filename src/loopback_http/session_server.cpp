/*
 * Gives a session its loopback server in two steps. The listener is bound first, so its port is
 * known before anything is served; it is then moved into the serving coroutine, which turns the
 * session's limits into the general accept policy and runs the accept loop until the stop signal
 * completes.
 */
#include "loopback_http/session_server.h"

// g++ 12 reports a false mismatched new/delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/text.h"
#include "platform/sockets.h"

namespace mirava::loopback_http {

namespace asio = boost::asio;
using asio::ip::tcp;

Result<LoopbackListener> bind_loopback_listener(asio::any_io_executor executor)
{
    auto acceptor = platform::open_tcp_listener(executor, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    if (!acceptor)
        return make_error("loopback.bind", os_error_text(acceptor.error().value()));
    boost::system::error_code ec;
    // The bind asked for port 0, so the port in use can only be learned from the bound socket.
    const auto local = acceptor->local_endpoint(ec);
    if (ec)
        return make_error("loopback.bind", os_error_text(ec.value()));
    return LoopbackListener{std::move(*acceptor), local.port()};
}

namespace {

asio::awaitable<void> stopped(StopReceiver stop) { co_await stop.recv(); }

}  // namespace

asio::awaitable<void> serve_session(tcp::acceptor listener, StopReceiver stop, std::shared_ptr<runtime::TaskGroup> tasks,
                                    std::string name, LoopbackLimits limits, ConnectionHandler handler)
{
    // Connections get strands of their own, not the loop's.
    ConnectionTasks connections{std::move(tasks), listener.get_executor(), std::move(name)};
    // max_per_address keeps its default of 0, so a single address may take every slot.
    const ServerPolicy policy{
        .max_connections = limits.max_connections,
        .close_when_full = true,
        .idle_give_way = ServerPolicy::IdleGiveWay{limits.idle_give_way_after, limits.read_timeout},
        .clock = limits.clock,
    };
    // The loop holds the listener by reference, so the listener must stay in this coroutine's
    // frame until the await below is over.
    auto serving =
        serve_until(stopped(std::move(stop)), listener, policy, std::move(connections), std::move(handler));
    co_await std::move(serving);
}

}  // namespace mirava::loopback_http
