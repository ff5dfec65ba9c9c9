#pragma once
// The one accept loop of every TCP server of the program (the receiver's
// HTTP server, the loopback servers of the playback sessions and the
// outbound proxy, each through loopback_http::serve): a bounded number of
// connections at once, accepted sockets close-on-exec (see
// platform/sockets.h), and a pause after a failed accept instead of a
// busy retry. What their connections do with the accepted stream is in
// runtime/stream_io.h.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "runtime/clock.h"

namespace mirava::runtime {

// After a failed accept (out of descriptors, most often) the loop waits this
// long before it tries again: retrying at once would spin and starve the
// tasks that free descriptors.
inline constexpr std::chrono::milliseconds ACCEPT_FAILURE_PAUSE{100};

// What the accept loop does after accept() failed with `error` (an errno):
// try again at once (an interrupted call, a connection that went away while
// queued), wait until the listener is readable (nothing queued), or pause
// for ACCEPT_FAILURE_PAUSE (anything else: no descriptors, no memory, a
// broken listener).
enum class AcceptRetry { at_once, when_readable, after_pause };
AcceptRetry accept_retry_after(int error);

using ConnectionSlotChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// One of a server's connection slots, given back when it is destroyed: the
// connection task holds it until it ends.
class ConnectionSlot {
public:
    ConnectionSlot() = default;
    explicit ConnectionSlot(std::shared_ptr<ConnectionSlotChannel> slots) : slots_(std::move(slots)) {}
    ConnectionSlot(ConnectionSlot&& other) noexcept : slots_(std::move(other.slots_)) {}
    ConnectionSlot& operator=(ConnectionSlot&&) = delete;
    ~ConnectionSlot();

private:
    std::shared_ptr<ConnectionSlotChannel> slots_;
};

struct AcceptedConnection {
    boost::asio::ip::tcp::socket socket;
    boost::asio::ip::tcp::endpoint peer;
    ConnectionSlot slot;
};

struct AcceptLimits {
    std::size_t max_connections = 0;
    // With every slot taken: leave further connections in the listen queue
    // until one ends (false), or accept and close them at once (true).
    bool close_when_full = false;
    // With close_when_full and every slot taken: asked to free a slot for
    // the connection just accepted. True when a connection is giving its
    // slot back (the loop then waits for it, briefly: that connection ends
    // at once), false to close the new one.
    std::function<bool()> make_room;
    // What the pause after a failed accept is measured on.
    Clock* clock = &steady_clock();
};

// Accepts until cancelled (its owner selects it against its stop signal);
// each connection, with its slot, goes to `on_accepted`, which spawns its
// task. Returns only when the listener cannot be made non-blocking, with
// that error.
using OnAccepted = std::function<void(AcceptedConnection)>;
boost::asio::awaitable<boost::system::error_code> run_accept_loop(boost::asio::ip::tcp::acceptor& acceptor,
                                                                  AcceptLimits limits, OnAccepted on_accepted);

}  // namespace mirava::runtime
