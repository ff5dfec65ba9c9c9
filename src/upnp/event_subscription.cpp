/*
 * Turns a SUBSCRIBE request into the one NOTIFY that answers it. parse_event_subscription extracts
 * callback, SID and service, prepare_notify checks the callback against the subscriber's address
 * and builds the whole request text, and send_initial_event in the header then connects, writes
 * and logs the outcome. Failures travel as values: nullopt where a request earns no notification,
 * an error text where an attempt ends and must be logged. No state is kept between calls.
 */
#include "upnp/event_subscription.h"

// g++ 12 reports a false mismatched new/delete on Asio's coroutine frames
// (its frames use their own operator new and delete in pairs).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/text.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <fmt/format.h>

#include <system_error>
#include <variant>

#include "platform/sockets.h"
#include "runtime/diagnostics_log.h"
#include "upnp/text_helpers.h"
#include "urls/parsed_url.h"
#include "urls/schemes.h"

namespace mirava::upnp {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::string_view PROPERTY_SET_START =
    R"(<?xml version="1.0" encoding="utf-8"?><e:propertyset xmlns:e="urn:schemas-upnp-org:event-1-0">)";
constexpr std::string_view PROPERTY_SET_END = "</e:propertyset>";

// The inner document is escaped because LastChange carries XML as text: a subscriber's parser
// turns &lt; back into < and then parses the result again. initial_event_body inserts it
// unchanged, so raw markup here would become child elements of LastChange.
constexpr std::string_view AV_TRANSPORT_LAST_CHANGE =
    "&lt;Event xmlns=&quot;urn:schemas-upnp-org:metadata-1-0/AVT/&quot;&gt;"
    "&lt;InstanceID val=&quot;0&quot;&gt;"
    "&lt;TransportState val=&quot;STOPPED&quot;/&gt;"
    "&lt;TransportStatus val=&quot;OK&quot;/&gt;"
    "&lt;CurrentTransportActions val=&quot;Play,Stop,Seek&quot;/&gt;"
    "&lt;/InstanceID&gt;&lt;/Event&gt;";

constexpr std::string_view RENDERING_CONTROL_LAST_CHANGE =
    "&lt;Event xmlns=&quot;urn:schemas-upnp-org:metadata-1-0/RCS/&quot;&gt;"
    "&lt;InstanceID val=&quot;0&quot;&gt;"
    "&lt;Volume channel=&quot;Master&quot; val=&quot;50&quot;/&gt;"
    "&lt;Mute channel=&quot;Master&quot; val=&quot;0&quot;/&gt;"
    "&lt;/InstanceID&gt;&lt;/Event&gt;";

// The match is exact and case-sensitive, so the caller must cut off a query first.
std::optional<UpnpService> service_for_event_path(std::string_view path)
{
    if (path == "/AVTransport/event")
        return UpnpService::av_transport;
    if (path == "/RenderingControl/event")
        return UpnpService::rendering_control;
    if (path == "/ConnectionManager/event")
        return UpnpService::connection_manager;
    return std::nullopt;
}

// "AVTransport", "RenderingControl", "ConnectionManager".
std::string_view service_log_name(UpnpService service)
{
    switch (service) {
    case UpnpService::av_transport: return "AVTransport";
    case UpnpService::rendering_control: return "RenderingControl";
    case UpnpService::connection_manager: return "ConnectionManager";
    }
    // Reached only for a value outside the enum, since the switch covers each enumerator.
    return "AVTransport";
}

}  // namespace

std::optional<EventSubscription> parse_event_subscription(std::string_view request, std::string sid)
{
    const auto pieces = split_unicode_whitespace(first_line(request));
    // Two pieces are enough: the method and the path are used, the HTTP version is not looked at.
    if (pieces.size() < 2 || !ascii_iequal(pieces[0], "SUBSCRIBE"))
        return std::nullopt;
    // "/AVTransport/event?x=1" is cut to "/AVTransport/event". Without a '?' find gives npos, and
    // substr then takes the whole piece.
    auto service = service_for_event_path(pieces[1].substr(0, pieces[1].find('?')));
    if (!service)
        return std::nullopt;
    auto callback_header = find_header(request, "CALLBACK");
    if (!callback_header)
        return std::nullopt;
    auto callback = parse_callback_header(*callback_header);
    if (!callback)
        return std::nullopt;
    return EventSubscription{std::move(*callback), std::move(sid), *service};
}

std::optional<std::string> parse_callback_header(std::string_view value)
{
    std::string_view url;
    if (auto open = value.find('<'); open != std::string_view::npos) {
        auto close = value.find('>', open + 1);
        if (close == std::string_view::npos)
            return std::nullopt;
        url = trim_unicode_whitespace(value.substr(open + 1, close - open - 1));
    } else {
        url = trim_unicode_whitespace(value);
        while (!url.empty() && url.front() == '"')
            url.remove_prefix(1);
        while (!url.empty() && url.back() == '"')
            url.remove_suffix(1);
    }
    // The notification goes out over a plain TCP socket without TLS, hence http alone.
    if (!urls::is_http_url(url, urls::HttpSchemes::http_only))
        return std::nullopt;
    // The view points into the caller's request text, so the result needs its own copy to outlive
    // it.
    return std::string(url);
}

std::string initial_event_body(UpnpService service)
{
    switch (service) {
    case UpnpService::av_transport:
        return fmt::format("{}<e:property><LastChange>{}</LastChange></e:property>{}", PROPERTY_SET_START,
                           AV_TRANSPORT_LAST_CHANGE, PROPERTY_SET_END);
    case UpnpService::rendering_control:
        return fmt::format("{}<e:property><LastChange>{}</LastChange></e:property>{}", PROPERTY_SET_START,
                           RENDERING_CONTROL_LAST_CHANGE, PROPERTY_SET_END);
    // This service reports its variables as separate properties instead of packing them into
    // LastChange.
    case UpnpService::connection_manager:
        return fmt::format("{}<e:property><SourceProtocolInfo></SourceProtocolInfo></e:property>"
                           "<e:property><SinkProtocolInfo>http-get:*:video/*:*,http-get:*:audio/*:*"
                           "</SinkProtocolInfo></e:property>"
                           "<e:property><CurrentConnectionIDs>0</CurrentConnectionIDs></e:property>{}",
                           PROPERTY_SET_START, PROPERTY_SET_END);
    }
    return {};
}

std::string build_event_notify(std::string_view target, std::string_view host, std::uint16_t port,
                               std::string_view sid, std::string_view body)
{
    // The length is counted in bytes, which is what body.size() gives, and must match the body
    // exactly. SEQ is fixed at 0 because the initial event is the only one sent. The arguments are
    // inserted as they stand, without escaping.
    return fmt::format("NOTIFY {} HTTP/1.1\r\n"
                       "HOST: {}:{}\r\n"
                       "CONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n"
                       "NT: upnp:event\r\n"
                       "NTS: upnp:propchange\r\n"
                       "SID: {}\r\n"
                       "SEQ: 0\r\n"
                       "CONTENT-LENGTH: {}\r\n"
                       "CONNECTION: close\r\n"
                       "\r\n"
                       "{}",
                       target, host, port, sid, body.size(), body);
}

void log_notify_failed(const EventSubscription& subscription, std::string_view error, runtime::DiagnosticsLog& log)
{
    log.append(fmt::format("DLNA event NOTIFY failed service={} callback={} sid={} error={}",
                           service_log_name(subscription.service), cut_for_log(subscription.callback_url),
                           subscription.sid, cut_for_log(error)));
}

asio::awaitable<Result<tcp::socket>> connect_notify_socket(tcp::endpoint endpoint)
{
    const auto executor = co_await asio::this_coro::executor;
    // The socket is opened with the endpoint's own protocol, so an IPv6 subscriber gets an IPv6
    // socket. Opening it first also lets a failure here be reported apart from a failed connect.
    auto opened = platform::open_tcp_socket(executor, endpoint.protocol());
    if (!opened)
        co_return make_error("upnp.notify", opened.error().message());
    tcp::socket socket = std::move(*opened);
    // as_tuple delivers the error code as a value; plain use_awaitable would throw it out of the
    // coroutine, past the Result the caller checks.
    auto [ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (ec)
        co_return make_error("upnp.notify", ec.message());
    co_return std::move(socket);
}

namespace detail {

std::variant<NotifyTarget, std::string> prepare_notify(const EventSubscription& subscription,
                                                       const asio::ip::address& subscriber)
{
    auto parsed = boost::urls::parse_uri(subscription.callback_url);
    if (!parsed)
        return parsed.error().message();
    // The parse result only refers to the callback string; this copy owns its text and can be
    // normalized.
    boost::urls::url url = *parsed;
    // The path is not normalized: that would decode escapes such as %2F
    // and name another resource than the subscriber gave.
    url.normalize_scheme();
    url.normalize_authority();
    if (url.scheme() != "http")
        return fmt::format("unsupported callback scheme {}", std::string_view(url.scheme()));
    if (!url.has_authority() || url.host().empty())
        return std::string("callback URL missing host");
    // The request line would be "NOTIFY x/p HTTP/1.1" for "http://h:80x/p".
    if (urls::has_rootless_path_after_authority(url))
        return std::string("invalid callback URL");
    std::uint16_t port = 80;
    if (url.has_port() && !url.port().empty()) {
        if (url.port_number() == 0)
            return std::string("invalid callback port");
        port = url.port_number();
    }
    // Only an address literal equal to the subscriber's own address is
    // notified: otherwise any peer could make us connect to any host.
    boost::system::error_code ec;
    // host_address() leaves out the brackets of an IPv6 literal, which make_address would not
    // accept, while host() keeps them for the HOST header below. A name such as "tv.local" sets ec
    // and is refused without a lookup.
    auto host_address = asio::ip::make_address(std::string(url.host_address()), ec);
    auto peer = subscriber;
    if (peer.is_v6() && peer.to_v6().is_v4_mapped())
        peer = asio::ip::make_address_v4(asio::ip::v4_mapped, peer.to_v6());
    if (ec || host_address != peer)
        return std::string("callback host is not the subscriber's address");
    // The endpoint uses the address just compared, not the host text, so the connection goes
    // exactly where the check allowed.
    return NotifyTarget{tcp::endpoint(host_address, port),
                        build_event_notify(urls::request_target(url), url.host(), port, subscription.sid,
                                           initial_event_body(subscription.service))};
}

void log_notify_sent(const EventSubscription& subscription, runtime::DiagnosticsLog& log)
{
    // Sent means that the write completed; whether the subscriber accepted the event is not known
    // here.
    log.append(fmt::format("DLNA event NOTIFY sent service={} callback={} sid={}",
                           service_log_name(subscription.service), cut_for_log(subscription.callback_url),
                           subscription.sid));
}

}  // namespace detail

}  // namespace mirava::upnp
