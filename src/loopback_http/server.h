#pragma once
// How every TCP server of the program serves its listener (the receiver's
// HTTP server, the loopback servers of the playback sessions and the
// outbound proxy): the runtime's accept loop takes the connections, and a
// policy says how many are served at once, what becomes of one beyond
// them, how many one peer address may hold and whether one that sends
// nothing gives way to a new one. Each connection runs as a
// task of the server's group, holding its slots until it ends.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/clock.h"
#include "runtime/task_group.h"

namespace mirava::loopback_http {

struct ServerPolicy {
    std::size_t max_connections = 0;
    // With every slot taken: leave further connections in the listen queue
    // until one ends (false), or accept and close them at once (true).
    bool close_when_full = false;
    // At most this many at once from one peer address; its further
    // connections are closed as they are accepted. 0: no such bound.
    std::size_t max_per_address = 0;
    // When set (with close_when_full): each connection first waits for its
    // peer's first byte, and is closed if none comes within
    // `first_byte_timeout`; its handler runs once the byte is there. With
    // every slot taken, the connection that has waited longest gives its
    // place to a new one once it has waited `give_way_after`: a local
    // process that holds every slot idle cannot keep a client out.
    struct IdleGiveWay {
        runtime::Clock::duration give_way_after;
        runtime::Clock::duration first_byte_timeout;
    };
    std::optional<IdleGiveWay> idle_give_way;
    // What the pause after a failed accept and the first byte's waits are
    // measured on.
    runtime::Clock* clock = &runtime::steady_clock();
};

// Where the connections run: each a task of `group` named `name`, on a
// strand of its own made from `executor`.
struct ConnectionTasks {
    std::shared_ptr<runtime::TaskGroup> group;
    boost::asio::any_io_executor executor;
    std::string name;
};

// Called in the accept loop for each connection admitted; what it returns
// runs as the connection's task.
using ConnectionHandler =
    std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket, boost::asio::ip::tcp::endpoint)>;

// Serves until cancelled. Returns only when the listener cannot be served
// (it cannot be made non-blocking), with that error. The listener stays
// the caller's; connections may outlive the call.
boost::asio::awaitable<boost::system::error_code> serve(boost::asio::ip::tcp::acceptor& listener, ServerPolicy policy,
                                                        ConnectionTasks tasks, ConnectionHandler handler);

// The same until `stop` completes (no error then). The stop wait spans the
// whole loop instead of each accept, so that accepting costs no
// cancellation; a stop that comes first ends the loop at its next wait.
boost::asio::awaitable<boost::system::error_code> serve_until(boost::asio::awaitable<void> stop,
                                                              boost::asio::ip::tcp::acceptor& listener,
                                                              ServerPolicy policy, ConnectionTasks tasks,
                                                              ConnectionHandler handler);

}  // namespace mirava::loopback_http
