#pragma once
// The renderer's own HTTP/1.1 server: one request per connection, read
// within a fixed time, routed under the renderer-state lock, answered with
// "Connection: close". No keep-alive, no chunked coding, no TLS. What one
// connection does, on any stream, is in upnp/http_connection.h.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/clock.h"
#include "platform/uuid.h"
#include "runtime/clock.h"
#include "runtime/diagnostics_log.h"
#include "runtime/task_group.h"
#include "runtime/work_backlog.h"
#include "runtime/watch.h"
#include "upnp/event_subscription.h"
#include "upnp/renderer_state.h"
#include "upnp/upnp_response.h"

namespace mirava::upnp {

inline constexpr std::chrono::seconds REQUEST_READ_TIMEOUT{6};
// A larger request is treated as unreadable, so that no peer can make the
// server hold more than this per connection.
inline constexpr std::size_t MAX_REQUEST_BYTES = 1024 * 1024;
// Further connections wait in the listen queue until one ends.
inline constexpr std::size_t MAX_CONNECTIONS = 64;
// A quarter of the slots at most for one peer address, so that one host
// (slow, stalled or hostile) leaves the rest to the other phones; its
// connections beyond it are closed as they are accepted.
inline constexpr std::size_t MAX_CONNECTIONS_PER_ADDRESS = 16;
// A peer that has not taken the whole reply by then is reset.
inline constexpr std::chrono::seconds REPLY_WRITE_TIMEOUT{6};
// Event notifications in flight at once; a subscription beyond them gets no
// notification, and a log line says so.
inline constexpr std::size_t MAX_NOTIFICATIONS_IN_FLIGHT = 32;
// Media events handed on and not yet done before a connection waits for
// room, and how long it waits at most before it hands its event on anyway.
inline constexpr std::size_t HAND_OFF_BACKLOG = 64;
inline constexpr std::chrono::seconds HAND_OFF_PATIENCE{5};

struct HttpServerLimits {
    // From the accept to the last byte of the request.
    std::chrono::steady_clock::duration read_timeout = REQUEST_READ_TIMEOUT;
    std::size_t max_request_bytes = MAX_REQUEST_BYTES;
    // From the first byte of the reply to its last.
    std::chrono::steady_clock::duration write_timeout = REPLY_WRITE_TIMEOUT;
    // How long a media event waits for room in a full hand-off backlog.
    std::chrono::steady_clock::duration hand_off_patience = HAND_OFF_PATIENCE;
};

// What every connection of one server shares. The server spawns each
// connection, and each connection its event NOTIFY, into `tasks`: whoever
// owns the group ends them all (a receiver stop aborts it). A NOTIFY goes
// out on a `NotifyStream` that `connect_notify` opens: a TCP socket in the
// program (HttpService), an in-memory stream in a test.
template <class NotifyStream>
struct BasicHttpService {
    SharedRendererState renderer;
    MediaEventCallback on_media;
    std::shared_ptr<runtime::TaskGroup> tasks;
    runtime::DiagnosticsLog& log;
    HttpServerLimits limits;
    // What the read and write limits, the hand-off patience, the NOTIFY's
    // limits and the accept loop's pause run on.
    runtime::Clock& clock;
    // Where the ids of subscriptions and received items come from.
    platform::IdSource ids;
    NotifyConnector<NotifyStream> connect_notify;
    // Shared by the copies, so one server's notifications count together.
    std::shared_ptr<runtime::WorkBacklog> notifications =
        std::make_shared<runtime::WorkBacklog>(MAX_NOTIFICATIONS_IN_FLIGHT);
    // The media events handed on and not yet done (null: not counted).
    // While it is full a connection waits, up to HAND_OFF_PATIENCE, before
    // it hands on its event and replies, so that a peer casting faster than
    // the casts are taken in is slowed down instead of queueing them.
    std::shared_ptr<runtime::WorkBacklog> hand_offs = nullptr;
    // The replies' Date and the received items' times.
    platform::WallClock wall_clock = platform::system_wall_clock();
};

using HttpService = BasicHttpService<boost::asio::ip::tcp::socket>;

// The accept loop; ends when the shutdown signal changes or its sender goes.
boost::asio::awaitable<void> run_http_server(boost::asio::ip::tcp::acceptor acceptor, HttpService service,
                                             runtime::WatchReceiver<bool> shutdown);

// The Content-Length of a header block: an optional "+" and digits, no
// overflow; anything else counts as 0.
std::size_t parse_content_length(std::string_view header_text);

std::string serialize_response(const UpnpResponse& response, std::chrono::system_clock::time_point now);

// False when the Host header names a host name instead of an IP address
// literal: a web page in a local browser must not reach the renderer
// through a rebound DNS name. No Host header, or an empty one, is allowed.
bool host_header_allowed(std::string_view request);

}  // namespace mirava::upnp
