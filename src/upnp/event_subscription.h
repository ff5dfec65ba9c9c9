#pragma once
// GENA: after a successful SUBSCRIBE the renderer sends one NOTIFY with a
// fixed initial event to the subscriber's callback. Nothing is stored.
//
// The NOTIFY goes out on whatever stream the caller's connect function
// hands it (a TCP connection in the program, an in-memory stream in a
// test), and its connect and write limits run on the caller's clock.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "runtime/clock.h"
#include "runtime/diagnostics_log.h"
#include "runtime/select.h"

namespace mirava::upnp {

enum class UpnpService { av_transport = 0, rendering_control = 1, connection_manager = 2 };

struct EventSubscription {
    std::string callback_url;  // as written in CALLBACK, letter case kept
    std::string sid;           // "uuid:" + 36-character UUID, from the reply
    UpnpService service = UpnpService::av_transport;
};

inline constexpr std::chrono::seconds EVENT_CONNECT_TIMEOUT{3};
inline constexpr std::chrono::seconds EVENT_WRITE_TIMEOUT{3};

// How a NOTIFY reaches its subscriber: a stream connected to `endpoint`,
// or why there is none. The caller bounds its time (and cancels it then).
template <class Stream>
using NotifyConnector = std::function<boost::asio::awaitable<Result<Stream>>(boost::asio::ip::tcp::endpoint)>;

// The program's connector: a TCP connection, close-on-exec like every
// socket (see platform/sockets.h).
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> connect_notify_socket(
    boost::asio::ip::tcp::endpoint endpoint);

// A notification is due for a SUBSCRIBE of an event path with a usable http
// CALLBACK; `sid` is the subscription id the router gave it.
std::optional<EventSubscription> parse_event_subscription(std::string_view request, std::string sid);

// Sends the one initial NOTIFY and logs the outcome. Its target is the
// callback's path and query as the subscriber wrote them (only dot segments
// are resolved, nothing is decoded: urls::request_target). The callback host
// must be an IP address literal equal to `subscriber` (the SUBSCRIBE's
// peer): no name is resolved, so a LAN peer cannot make us connect elsewhere.
// The connect and the write each get their limit on `clock`.
template <class Stream>
boost::asio::awaitable<void> send_initial_event(EventSubscription subscription, boost::asio::ip::address subscriber,
                                                NotifyConnector<Stream> connect, runtime::Clock& clock,
                                                runtime::DiagnosticsLog& log);

// The one line of a notification that was not sent.
void log_notify_failed(const EventSubscription& subscription, std::string_view error, runtime::DiagnosticsLog& log);

std::optional<std::string> parse_callback_header(std::string_view value);
std::string initial_event_body(UpnpService service);
std::string build_event_notify(std::string_view target, std::string_view host, std::uint16_t port,
                               std::string_view sid, std::string_view body);

namespace detail {

// Where to connect, or the error text that ends the attempt.
struct NotifyTarget {
    boost::asio::ip::tcp::endpoint endpoint;
    std::string request;
};
std::variant<NotifyTarget, std::string> prepare_notify(const EventSubscription& subscription,
                                                       const boost::asio::ip::address& subscriber);

void log_notify_sent(const EventSubscription& subscription, runtime::DiagnosticsLog& log);

// A select's branch needs a value it can default to when it loses: the
// connector's result, held in an optional for that.
template <class Stream>
boost::asio::awaitable<std::optional<Result<Stream>>> connect_once(const NotifyConnector<Stream>& connect,
                                                                   boost::asio::ip::tcp::endpoint endpoint)
{
    auto connecting = connect(endpoint);
    co_return co_await std::move(connecting);
}

// Nothing when the NOTIFY went out, else the error text.
template <class Stream>
boost::asio::awaitable<std::optional<std::string>> deliver(NotifyTarget target, const NotifyConnector<Stream>& connect,
                                                           runtime::Clock& clock)
{
    namespace asio = boost::asio;
    // g++ 12 destroys a coroutine's by-value argument twice when the call
    // stands inside a co_await expression: each branch is a named local.
    auto connecting = connect_once(connect, target.endpoint);
    auto connect_limit = clock.sleep_for(EVENT_CONNECT_TIMEOUT);
    auto connected = co_await runtime::select(std::move(connecting), std::move(connect_limit));
    if (connected.index() == 1)
        co_return std::string("callback connect timed out");
    auto& opened = *std::get<0>(connected);
    if (!opened)
        co_return opened.error().message;
    Stream stream = std::move(*opened);

    auto writing = asio::async_write(stream, asio::buffer(target.request), asio::as_tuple(asio::use_awaitable));
    auto write_limit = clock.sleep_for(EVENT_WRITE_TIMEOUT);
    auto written = co_await runtime::select(std::move(writing), std::move(write_limit));
    if (written.index() == 1)
        co_return std::string("callback write timed out");
    if (auto [ec, n] = std::get<0>(written); ec)
        co_return ec.message();
    // Nothing to flush once written (the kernel sends what a socket took),
    // and the subscriber's reply is never read: the stream closes as it goes.
    co_return std::nullopt;
}

}  // namespace detail

template <class Stream>
boost::asio::awaitable<void> send_initial_event(EventSubscription subscription, boost::asio::ip::address subscriber,
                                                NotifyConnector<Stream> connect, runtime::Clock& clock,
                                                runtime::DiagnosticsLog& log)
{
    auto prepared = detail::prepare_notify(subscription, subscriber);
    std::optional<std::string> error;
    if (auto* failure = std::get_if<std::string>(&prepared)) {
        error = std::move(*failure);
    } else {
        auto delivering = detail::deliver(std::move(std::get<detail::NotifyTarget>(prepared)), connect, clock);
        error = co_await std::move(delivering);
    }
    if (error)
        log_notify_failed(subscription, *error, log);
    else
        detail::log_notify_sent(subscription, log);
}

}  // namespace mirava::upnp
