#pragma once
// GENA: after a successful SUBSCRIBE the renderer sends one NOTIFY with a
// fixed initial event to the subscriber's callback. Nothing is stored.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/diagnostics_log.h"

namespace mirava::upnp {

enum class UpnpService { av_transport = 0, rendering_control = 1, connection_manager = 2 };

struct EventSubscription {
    std::string callback_url;  // as written in CALLBACK, letter case kept
    std::string sid;           // "uuid:" + 36-character UUID, from the reply
    UpnpService service = UpnpService::av_transport;
};

inline constexpr std::chrono::seconds EVENT_CONNECT_TIMEOUT{3};

// A notification is due for a SUBSCRIBE of an event path with a usable http
// CALLBACK; `sid` is the subscription id the router gave it.
std::optional<EventSubscription> parse_event_subscription(std::string_view request, std::string sid);

// Sends the one initial NOTIFY and logs the outcome. Its target is the
// callback's path and query as the subscriber wrote them (only dot segments
// are resolved, nothing is decoded: urls::request_target). The callback host
// must be an IP address literal equal to `subscriber` (the SUBSCRIBE's
// peer): no name is resolved, so a LAN peer cannot make us connect elsewhere.
boost::asio::awaitable<void> send_initial_event(EventSubscription subscription,
                                                boost::asio::ip::address subscriber, DiagnosticsLog& log);

// The one line of a notification that was not sent.
void log_notify_failed(const EventSubscription& subscription, std::string_view error, DiagnosticsLog& log);

std::optional<std::string> parse_callback_header(std::string_view value);
std::string initial_event_body(UpnpService service);
std::string build_event_notify(std::string_view target, std::string_view host, std::uint16_t port,
                               std::string_view sid, std::string_view body);

}  // namespace mirava::upnp
