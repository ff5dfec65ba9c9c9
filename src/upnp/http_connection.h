#pragma once
// One connection of the renderer's HTTP server, on any stream: a TCP socket
// in the program, an in-memory stream in a test. The request is read
// within the read limit, routed under the renderer-state lock, its media
// event handed on (after a wait for room while the hand-off backlog is
// full), the reply written within the write limit, and then the
// subscription's NOTIFY spawned. Every limit runs on the service's clock.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "runtime/clock.h"
#include "runtime/diagnostics_log.h"
#include "runtime/stream_io.h"
#include "runtime/work_backlog.h"
#include "upnp/event_subscription.h"
#include "upnp/http_request_framer.h"
#include "upnp/http_server.h"
#include "upnp/request_router.h"

namespace mirava::upnp {

namespace detail {

inline constexpr std::size_t REQUEST_CHUNK_SIZE = 1024;

// The lines a connection logs and the hand-on of its media event; the
// same whatever the stream (defined with the server).
void log_read_failed(const boost::asio::ip::tcp::endpoint& peer, std::string_view error, runtime::DiagnosticsLog& log);
void log_request(const boost::asio::ip::tcp::endpoint& peer, std::string_view request, runtime::DiagnosticsLog& log);
// False, with the line that says so, for a request through a host name.
bool admit_host(const boost::asio::ip::tcp::endpoint& peer, std::string_view request, runtime::DiagnosticsLog& log);
void log_hand_off_backlog_full(const boost::asio::ip::tcp::endpoint& peer, std::size_t pending,
                               runtime::DiagnosticsLog& log);
void hand_over_event(const boost::asio::ip::tcp::endpoint& peer, const MediaEventCallback& on_media,
                     std::optional<RemoteMediaEvent> event, const UpnpResponse& reply, std::string_view request,
                     runtime::DiagnosticsLog& log);
void log_write_timed_out(const boost::asio::ip::tcp::endpoint& peer, std::size_t bytes, runtime::DiagnosticsLog& log);

// The whole request text (headers, body and whatever came after it in the
// same reads); fails on a read error, on bytes that are not UTF-8, on a
// request beyond `max_bytes` (see HttpRequestFramer) and once `given_up`
// is set between two reads.
template <class Stream>
boost::asio::awaitable<Result<std::string>> read_http_request(Stream& stream, std::size_t max_bytes,
                                                              const bool& given_up)
{
    namespace asio = boost::asio;
    HttpRequestFramer framer(max_bytes);
    char chunk[REQUEST_CHUNK_SIZE];
    for (;;) {
        if (given_up)
            co_return make_error("upnp.read", "given up");
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (ec && ec != asio::error::eof)
            co_return make_error("upnp.read", ec.message());
        auto outcome = ec || n == 0 ? framer.finish() : framer.feed(std::string_view(chunk, n));
        if (auto* request = std::get_if<HttpRequestFramer::Request>(&outcome))
            co_return std::move(request->text);
        if (auto* error = std::get_if<Error>(&outcome))
            co_return std::move(*error);
    }
}

// Reads the request; when the time limit passes first on `clock`, the
// stream's read is cancelled and the read fails.
template <class Stream>
boost::asio::awaitable<Result<std::string>> read_with_deadline(Stream& stream, const HttpServerLimits& limits,
                                                               runtime::Clock& clock)
{
    // (The executor is taken in a statement of its own: g++ 12 mishandles
    // temporaries in a full expression that also suspends.)
    const auto executor = co_await boost::asio::this_coro::executor;
    runtime::IoDeadline deadline(stream, executor, limits.read_timeout, clock);
    auto result = co_await read_http_request(stream, limits.max_request_bytes, deadline.passed_flag());
    deadline.cancel();
    if (!result && deadline.passed())
        co_return make_error("upnp.read", "read timed out");
    co_return result;
}

template <class NotifyStream>
boost::asio::awaitable<void> notify_in_slot(runtime::WorkBacklog::Entry slot, EventSubscription subscription,
                                            boost::asio::ip::address subscriber,
                                            NotifyConnector<NotifyStream> connect, runtime::Clock& clock,
                                            runtime::DiagnosticsLog& log)
{
    (void)slot;  // held until the notification is sent or has failed
    auto sending = send_initial_event(std::move(subscription), subscriber, std::move(connect), clock, log);
    co_await std::move(sending);
}

}  // namespace detail

// Serves the one request of the connection `stream` from `peer`.
template <class Stream, class NotifyStream>
boost::asio::awaitable<void> handle_http_connection(Stream stream, boost::asio::ip::tcp::endpoint peer,
                                                    BasicHttpService<NotifyStream> service)
{
    runtime::DiagnosticsLog& log = service.log;
    // The read time limit is an alarm that cancels the read rather than a
    // select: a select cancels its losing branch by exception, which costs
    // more than the rest of a small request.
    auto read = co_await detail::read_with_deadline(stream, service.limits, service.clock);
    if (!read) {
        detail::log_read_failed(peer, read.error().message, log);
        co_return;
    }
    const std::string request = std::move(*read);
    detail::log_request(peer, request, log);
    if (!detail::admit_host(peer, request, log))
        co_return;

    auto access = co_await service.renderer->lock();
    RouteResult routed = route_request(*access, request, log, service.ids, service.wall_clock);
    access.unlock();

    if (routed.event && service.hand_offs &&
        !co_await service.hand_offs->wait_for_room(service.limits.hand_off_patience, service.clock))
        detail::log_hand_off_backlog_full(peer, service.hand_offs->pending(), log);
    detail::hand_over_event(peer, service.on_media, std::move(routed.event), routed.response, request, log);
    auto subscription =
        routed.subscription_id ? parse_event_subscription(request, std::move(*routed.subscription_id)) : std::nullopt;
    const std::string bytes = serialize_response(routed.response, service.wall_clock());
    // The peer may take up to the write limit to read the reply: meanwhile
    // the connection holds one copy of the body, not two.
    routed.response.body = std::string();
    if (co_await runtime::write_with_deadline(stream, bytes, service.limits.write_timeout, service.clock) ==
        runtime::WriteOutcome::timed_out) {
        detail::log_write_timed_out(peer, bytes.size(), log);
        runtime::reset_connection(stream);
    }
    if (!subscription)
        co_return;
    auto slot = runtime::WorkBacklog::try_enter(service.notifications);
    if (!slot) {
        log_notify_failed(*subscription, "too many notifications in progress", log);
        co_return;
    }
    const auto executor = co_await boost::asio::this_coro::executor;
    auto notifying = detail::notify_in_slot(std::move(*slot), std::move(*subscription), peer.address(),
                                            std::move(service.connect_notify), service.clock, log);
    service.tasks->spawn(executor, std::move(notifying), "gena notify");
}

}  // namespace mirava::upnp
