/*
 * Runs the accept loop and supplies the parts of a connection that do not depend on its stream:
 * length parsing, the Host check, reply text and log lines. run_http_server starts
 * handle_http_connection for an accepted socket with a copy of the service, until the shutdown
 * wait ends the loop. Within a connection, log_request and admit_host come before routing, so a
 * refused request changes no renderer state and gets no reply. hand_over_event follows routing and
 * precedes serialize_response.
 */
#include "upnp/http_server.h"

// g++ 12 reports a false mismatched new/delete on Asio's coroutine frames
// (its frames use their own operator new and delete in pairs).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/text.h"
#include "loopback_http/server.h"
#include "runtime/diagnostics_log.h"
#include "upnp/http_connection.h"
#include "upnp/http_text.h"
#include "upnp/text_helpers.h"

namespace mirava::upnp {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view HTTP_SERVER_HEADER = "Linux/5.10.198-android12 UPnP/1.0 BDLE+DLNA/1.0";

std::string endpoint_text(const tcp::endpoint& peer)
{
    return fmt::format("{}:{}", peer.address().to_string(), peer.port());
}

// Cuts off the body so that its text cannot be taken for a header. A request without the blank
// line, as when the peer closed early, counts as headers throughout.
std::string_view header_block(std::string_view request)
{
    const auto end = request.find("\r\n\r\n");
    return end == std::string_view::npos ? request : request.substr(0, end);
}

bool is_digits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The receiver is taken by value so that the coroutine frame owns it while the wait is suspended.
asio::awaitable<void> wait_for_change(runtime::WatchReceiver<bool> shutdown) { co_await shutdown.changed(); }

}  // namespace

// Every value turned down here becomes 0, with which the framer completes the request at the end
// of its headers.
std::size_t parse_content_length(std::string_view header_text)
{
    const auto value = find_header(header_text, "Content-Length");
    if (!value)
        return 0;
    std::string_view digits = trim_unicode_whitespace(*value);
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1);
    if (!is_digits(digits))
        return 0;
    std::size_t out = 0;
    for (const char c : digits) {
        const std::size_t d = static_cast<std::size_t>(c - '0');
        // Tests before multiplying, because unsigned overflow would wrap silently. With a maximum
        // of 255 and out at 25, the digit 5 gives (255 - 5) / 10 = 25 and passes as 255, while the
        // digit 6 gives 24 and is turned down.
        if (out > (std::numeric_limits<std::size_t>::max() - d) / 10)
            return 0;
        out = out * 10 + d;
    }
    return out;
}

// Content-Length is the body's size in bytes. Entries of extra_headers are complete "Name: value"
// lines without a line ending, which is added here; an empty entry would end the header block
// early.
std::string serialize_response(const UpnpResponse& response, std::chrono::system_clock::time_point now)
{
    std::string out = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nDate: {}\r\nServer: {}\r\nConnection: close\r\n",
        response.status, response.reason, response.content_type, response.body.size(), rfc2822_utc(now),
        HTTP_SERVER_HEADER);
    for (const auto& line : response.extra_headers) {
        out += line;
        out += "\r\n";
    }
    out += "\r\n";
    out += response.body;
    return out;
}

bool host_header_allowed(std::string_view request)
{
    const auto value = find_header(header_block(request), "Host");
    if (!value)
        return true;
    std::string_view host = trim_unicode_whitespace(*value);
    if (host.empty())
        return true;
    std::string_view port;
    if (host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string_view::npos)
            return false;
        // The remainder is taken before host is shortened, since close is an index into the uncut
        // text. For "[::1]:80" close is 4, the remainder ":80" and the host "::1".
        const auto rest = host.substr(close + 1);
        host = host.substr(1, close - 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                return false;
            port = rest.substr(1);
            if (!is_digits(port))
                return false;
        }
        // Only the parse's success matters, so the address is dropped; the error_code overload
        // reports a bad literal without throwing.
        boost::system::error_code ec;
        asio::ip::make_address_v6(std::string(host), ec);
        return !ec;
    }
    const auto colon = host.find(':');
    if (colon != std::string_view::npos) {
        // The port must be cut out first, because the next line shortens the text that colon
        // indexes.
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
        if (!is_digits(port))
            return false;
    }
    boost::system::error_code ec;
    asio::ip::make_address_v4(std::string(host), ec);
    return !ec;
}

namespace detail {

void log_read_failed(const tcp::endpoint& peer, std::string_view error, runtime::DiagnosticsLog& log)
{
    log.append(fmt::format("DLNA HTTP read failed remote={} error={}", endpoint_text(peer), cut_for_log(error)));
}

void log_request(const tcp::endpoint& peer, std::string_view request, runtime::DiagnosticsLog& log)
{
    // The shown(0) to shown(6) calls below pick values by position in this table, so its order and
    // the format arguments must change together.
    static constexpr std::string_view NAMES[] = {"User-Agent", "Content-Type", "SOAPACTION", "CALLBACK",
                                                 "NT",         "TIMEOUT",      "SID"};
    const auto values = find_headers(request, NAMES);
    auto shown = [&](std::size_t i) { return values[i] ? cut_for_log(*values[i]) : std::string("<none>"); };
    log.append(fmt::format(
        "DLNA HTTP request remote={} firstLine={} bytes={} userAgent={} contentType={} soapAction={} callback={} "
        "nt={} timeout={} sid={}",
        endpoint_text(peer), compact_for_log(first_line(request), 220), request.size(), shown(0), shown(1),
        shown(2), shown(3), shown(4), shown(5), shown(6)));
}

// Called for every routed request, with or without an event. Event kinds other than the two logged
// here are still passed on, just without a line of their own.
void hand_over_event(const tcp::endpoint& peer, const MediaEventCallback& on_media,
                     std::optional<RemoteMediaEvent> event, const UpnpResponse& reply, std::string_view request,
                     runtime::DiagnosticsLog& log)
{
    if (!event) {
        log.append(fmt::format("DLNA request produced no media item remote={} status={} firstLine={}",
                               endpoint_text(peer), reply.status, compact_for_log(first_line(request), 220)));
        return;
    }
    // media and play point into the event, so their lines are written before the callback below
    // takes it by move.
    if (const auto* media = std::get_if<RemoteMediaEvent::MediaItem>(&event->value)) {
        log.append(fmt::format("DLNA media item accepted remote={} title={} kind={} url={}", endpoint_text(peer),
                               cut_for_log(media->item.title), models::debug_stream_kind(media->item.stream_kind),
                               cut_for_log(media->item.url, 600)));
    } else if (const auto* play = std::get_if<RemoteMediaEvent::PlayRequested>(&event->value)) {
        log.append(fmt::format("DLNA play requested remote={} url={}", endpoint_text(peer),
                               compact_for_log(play->url, 600)));
    }
    // Both the holder and the callable inside it may be empty; the event is then dropped after
    // logging.
    if (on_media && *on_media)
        (*on_media)(std::move(*event));
}

bool admit_host(const tcp::endpoint& peer, std::string_view request, runtime::DiagnosticsLog& log)
{
    if (host_header_allowed(request))
        return true;
    // Reads the header from the same block as the check did, so the logged host is the one that
    // was refused.
    log.append(fmt::format("DLNA HTTP request refused remote={} host={}", endpoint_text(peer),
                           compact_for_log(find_header(header_block(request), "Host").value_or(""), 220)));
    return false;
}

void log_hand_off_backlog_full(const tcp::endpoint& peer, std::size_t pending, runtime::DiagnosticsLog& log)
{
    log.append(fmt::format("DLNA hand-off backlog full remote={} pending={}", endpoint_text(peer), pending));
}

void log_write_timed_out(const tcp::endpoint& peer, std::size_t bytes, runtime::DiagnosticsLog& log)
{
    log.append(fmt::format("DLNA HTTP write timed out remote={} bytes={}", endpoint_text(peer), bytes));
}

}  // namespace detail

asio::awaitable<void> run_http_server(tcp::acceptor acceptor, HttpService service,
                                      runtime::WatchReceiver<bool> shutdown)
{
    // Connections run on strands made from the server's own.
    auto executor = co_await asio::this_coro::executor;
    loopback_http::ConnectionTasks connections{service.tasks, std::move(executor), "upnp connection"};
    // Captures a copy of the service, and each call copies it again into the connection's
    // coroutine. The copies share the task group and the backlogs through their pointers, so the
    // counts stay common to the server.
    auto handle = [service](tcp::socket socket, tcp::endpoint peer) {
        return handle_http_connection(std::move(socket), peer, service);
    };
    auto serving = loopback_http::serve_until(
        wait_for_change(std::move(shutdown)), acceptor,
        {.max_connections = MAX_CONNECTIONS, .max_per_address = MAX_CONNECTIONS_PER_ADDRESS, .clock = &service.clock},
        std::move(connections), std::move(handle));
    const auto failed = co_await std::move(serving);
    if (failed)
        service.log.append(fmt::format("DLNA HTTP server failed error={}", os_error_text(failed.value())));
    // The error_code overload keeps a failing close from throwing out of the coroutine.
    boost::system::error_code ignored;
    acceptor.close(ignored);
}

}  // namespace mirava::upnp
