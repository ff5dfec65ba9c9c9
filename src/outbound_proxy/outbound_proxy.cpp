#include "outbound_proxy/outbound_proxy.h"

// g++ 12 reports a false mismatched new/delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <array>

#include "base/text.h"
#include "http_client/http_client.h"
#include "loopback_http/server.h"
#include "loopback_http/session_server.h"
#include "outbound_proxy/proxy_request.h"
#include "platform/uuid.h"
#include "runtime/select.h"
#include "runtime/task.h"
#include "urls/local_host.h"
#include "urls/schemes.h"

namespace mirava::outbound {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct OutboundProxy::Shared {
    ProxyOptions options;
    std::string expected_credentials;
    std::shared_ptr<runtime::TaskGroup> tasks;
    std::shared_ptr<std::atomic<std::size_t>> connections;
};

namespace {

constexpr std::chrono::seconds PROXY_HEAD_TIMEOUT{10};
constexpr std::chrono::seconds PROXY_CONNECT_TIMEOUT{10};

constexpr std::string_view PROXY_USER = "mirava";

struct ConnectionCount {
    std::shared_ptr<std::atomic<std::size_t>> count;
    ~ConnectionCount() { count->fetch_sub(1); }
};

// Writes everything within the idle limit; false when the peer is gone or slow.
asio::awaitable<bool> write_all(tcp::socket& socket, std::string_view bytes, std::chrono::milliseconds limit)
{
    auto outcome = co_await runtime::select(
        asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), asio::as_tuple(asio::use_awaitable)),
        runtime::deadline(limit));
    if (outcome.index() != 0)
        co_return false;
    co_return !std::get<0>(std::get<0>(outcome));
}

struct RequestHead {
    std::string head;      // up to and including the empty line
    std::string leftover;  // bytes after it (a tunnel's first bytes)
};

enum class HeadFailure { closed, too_large, timed_out };

asio::awaitable<std::variant<RequestHead, HeadFailure>> read_until_head(tcp::socket& socket)
{
    std::string buffer;
    std::array<char, 8192> piece;
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
        if (ec)
            co_return HeadFailure::closed;
        const std::size_t searched_from = buffer.size() < 3 ? 0 : buffer.size() - 3;
        buffer.append(piece.data(), n);
        if (auto end = buffer.find("\r\n\r\n", searched_from); end != std::string::npos) {
            if (end + 4 > MAX_REQUEST_HEAD_BYTES)
                co_return HeadFailure::too_large;
            co_return RequestHead{buffer.substr(0, end + 4), buffer.substr(end + 4)};
        }
        if (buffer.size() >= MAX_REQUEST_HEAD_BYTES)
            co_return HeadFailure::too_large;
    }
}

asio::awaitable<std::variant<RequestHead, HeadFailure>> read_head(tcp::socket& socket)
{
    auto outcome = co_await runtime::select(read_until_head(socket), runtime::deadline(PROXY_HEAD_TIMEOUT));
    if (outcome.index() != 0)
        co_return HeadFailure::timed_out;
    co_return std::get<0>(std::move(outcome));
}

// An absolute-form target that names more than the scheme.
bool is_plain_http_url(std::string_view target)
{
    return target.size() > 7 && urls::is_http_url(target, urls::HttpSchemes::http_only);
}

// A plain http request, repeated with the HTTP client and relayed back.
asio::awaitable<void> relay(tcp::socket& client, const ProxyRequest& request, const OutboundProxy::Shared& shared)
{
    const auto limit = shared.options.idle_timeout;
    if (!is_plain_http_url(request.target)) {
        co_await write_all(client, proxy_answer("400 Bad Request", "Only absolute http URLs are relayed."), limit);
        co_return;
    }
    http::Request upstream_request;
    upstream_request.method = request.method;
    upstream_request.url = request.target;
    upstream_request.headers = upstream_request_headers(request.headers);
    http::ClientOptions options;
    options.connect_timeout = PROXY_CONNECT_TIMEOUT;
    options.read_timeout = limit;
    options.max_redirects = 0;  // the client follows them, each one through here
    options.use_proxy = false;
    options.refuse_local_hosts = shared.options.refuse_local_hosts;
    http::Client http_client(client.get_executor(), options);
    auto upstream = co_await http_client.open(std::move(upstream_request));
    if (!upstream) {
        const auto& error = upstream.error();
        if (error.code == "http.local_host")
            co_await write_all(client, proxy_answer("403 Forbidden", error.message), limit);
        else if (error.code == "http.timeout")
            co_await write_all(client, proxy_answer("504 Gateway Timeout", error.message), limit);
        else
            co_await write_all(client, proxy_answer("502 Bad Gateway", error.message), limit);
        co_return;
    }
    auto& body = **upstream;
    if (!co_await write_all(client, relayed_response_head(body.head()), limit) || request.method == "HEAD")
        co_return;
    for (;;) {
        auto piece = co_await body.read_some();
        if (!piece || piece->empty())
            co_return;  // a failed body shows as a short one, then the close
        if (!co_await write_all(client, *piece, limit))
            co_return;
    }
}

using Clock = std::chrono::steady_clock;

// One direction of a tunnel. The end of one side's bytes is passed on as
// the end of the other's (a half close); a failure closes both sockets,
// which ends the other direction too.
asio::awaitable<void> copy_bytes(tcp::socket& from, tcp::socket& to, std::atomic<Clock::rep>& last_activity)
{
    std::array<char, 16384> buffer;
    boost::system::error_code ignored;
    for (;;) {
        auto [read_ec, n] = co_await from.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (n > 0) {
            last_activity = Clock::now().time_since_epoch().count();
            auto [write_ec, written] =
                co_await asio::async_write(to, asio::buffer(buffer.data(), n), asio::as_tuple(asio::use_awaitable));
            if (write_ec) {
                from.close(ignored);
                to.close(ignored);
                co_return;
            }
            last_activity = Clock::now().time_since_epoch().count();
        }
        if (read_ec == asio::error::eof) {
            to.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
        if (read_ec) {
            from.close(ignored);
            to.close(ignored);
            co_return;
        }
    }
}

asio::awaitable<void> copy_both_ways(tcp::socket& client, tcp::socket& upstream, std::atomic<Clock::rep>& last_activity)
{
    using namespace asio::experimental::awaitable_operators;
    co_await (copy_bytes(client, upstream, last_activity) && copy_bytes(upstream, client, last_activity));
}

asio::awaitable<void> idle_watch(const std::atomic<Clock::rep>& last_activity, std::chrono::milliseconds limit)
{
    const auto step = std::max<std::chrono::milliseconds>(limit / 8, 10ms);
    for (;;) {
        co_await runtime::sleep_for(step);
        const auto last = Clock::time_point(Clock::duration(last_activity.load()));
        if (Clock::now() - last >= limit)
            co_return;
    }
}

// The addresses a CONNECT may go to: what the name resolves to, less every
// local address. The tunnel connects to one of exactly these, so a second
// resolution (a rebinding DNS answer) never decides where it goes.
asio::awaitable<std::optional<std::vector<tcp::endpoint>>> tunnel_endpoints(const Authority& target, bool refuse_local)
{
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto outcome = co_await runtime::select(
        resolver.async_resolve(target.host, std::to_string(target.port), asio::as_tuple(asio::use_awaitable)),
        runtime::deadline(PROXY_CONNECT_TIMEOUT));
    if (outcome.index() != 0)
        co_return std::nullopt;
    auto [ec, results] = std::get<0>(std::move(outcome));
    if (ec)
        co_return std::nullopt;
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : results)
        if (!refuse_local || !urls::is_local_address(entry.endpoint().address()))
            endpoints.push_back(entry.endpoint());
    co_return endpoints;
}

asio::awaitable<void> tunnel(tcp::socket& client, const ProxyRequest& request, std::string leftover,
                             const OutboundProxy::Shared& shared)
{
    const auto limit = shared.options.idle_timeout;
    const auto target = parse_authority(request.target);
    if (!target) {
        co_await write_all(client, proxy_answer("400 Bad Request", "A CONNECT target is host:port."), limit);
        co_return;
    }
    const std::string refused = "Refused to connect to an address of this machine.";
    if (shared.options.refuse_local_hosts && urls::is_local_host(target->host)) {
        co_await write_all(client, proxy_answer("403 Forbidden", refused), limit);
        co_return;
    }
    const auto endpoints = co_await tunnel_endpoints(*target, shared.options.refuse_local_hosts);
    if (!endpoints) {
        co_await write_all(client, proxy_answer("502 Bad Gateway", "The host name could not be resolved."), limit);
        co_return;
    }
    if (endpoints->empty()) {
        co_await write_all(client, proxy_answer("403 Forbidden", refused), limit);
        co_return;
    }
    tcp::socket upstream(client.get_executor());
    bool connected = false;
    for (const auto& endpoint : *endpoints) {
        upstream = tcp::socket(client.get_executor());
        auto outcome = co_await runtime::select(upstream.async_connect(endpoint, asio::as_tuple(asio::use_awaitable)),
                                                runtime::deadline(PROXY_CONNECT_TIMEOUT));
        if (outcome.index() == 0 && !std::get<0>(std::get<0>(outcome))) {
            connected = true;
            break;
        }
    }
    if (!connected) {
        co_await write_all(client, proxy_answer("502 Bad Gateway", "The host could not be reached."), limit);
        co_return;
    }
    if (!co_await write_all(client, "HTTP/1.1 200 Connection established\r\n\r\n", limit))
        co_return;
    if (!leftover.empty() && !co_await write_all(upstream, leftover, limit))
        co_return;
    std::atomic<Clock::rep> last_activity{Clock::now().time_since_epoch().count()};
    // Until both sides have ended, or nothing moved for the idle limit.
    co_await runtime::select(copy_both_ways(client, upstream, last_activity), idle_watch(last_activity, limit));
}

asio::awaitable<void> serve_connection(tcp::socket client, std::shared_ptr<OutboundProxy::Shared> shared)
{
    ConnectionCount counted{shared->connections};
    const auto limit = shared->options.idle_timeout;
    auto read = co_await read_head(client);
    if (auto* failure = std::get_if<HeadFailure>(&read)) {
        if (*failure == HeadFailure::too_large)
            co_await write_all(client, proxy_answer("431 Request Header Fields Too Large", "The request head is too large."),
                               limit);
        co_return;
    }
    auto& head = std::get<RequestHead>(read);
    const auto request = parse_proxy_request(head.head);
    if (!request) {
        co_await write_all(client, proxy_answer("400 Bad Request", "The request could not be read."), limit);
        co_return;
    }
    if (!carries_credentials(*request, shared->expected_credentials)) {
        co_await write_all(client, credentials_challenge(), limit);
        co_return;
    }
    if (request->method == "CONNECT")
        co_await tunnel(client, *request, std::move(head.leftover), *shared);
    else if (request->method == "GET" || request->method == "HEAD")
        co_await relay(client, *request, *shared);
    else
        co_await write_all(client, proxy_answer("405 Method Not Allowed", "Only GET, HEAD and CONNECT are relayed."),
                           limit);
}

// Past the cap a connection is closed as it is accepted.
asio::awaitable<void> accept_connections(tcp::acceptor acceptor, std::shared_ptr<OutboundProxy::Shared> shared)
{
    loopback_http::ConnectionTasks connections{shared->tasks, acceptor.get_executor(), "proxy connection"};
    auto handle = [shared](tcp::socket socket, tcp::endpoint) {
        shared->connections->fetch_add(1);
        return serve_connection(std::move(socket), shared);
    };
    auto serving = loopback_http::serve(
        acceptor, {.max_connections = shared->options.max_connections, .close_when_full = true},
        std::move(connections), std::move(handle));
    co_await std::move(serving);
}

}  // namespace

Result<std::shared_ptr<OutboundProxy>> OutboundProxy::start(asio::any_io_executor executor, ProxyOptions options)
{
    auto listener = loopback_http::bind_loopback_listener(executor);
    if (!listener)
        return make_error("outbound_proxy.bind", listener.error().message);

    std::shared_ptr<OutboundProxy> proxy(new OutboundProxy());
    proxy->port_ = listener->port;
    proxy->secret_ = platform::new_uuid_v4_simple();
    proxy->shared_ = std::make_shared<Shared>(
        Shared{options, basic_credentials(PROXY_USER, proxy->secret_), proxy->tasks_, proxy->connections_});
    proxy->tasks_->spawn(executor, accept_connections(std::move(listener->acceptor), proxy->shared_),
                         "outbound proxy");
    return proxy;
}

OutboundProxy::~OutboundProxy() { stop(); }

void OutboundProxy::stop() { tasks_->abort_all(); }

std::string OutboundProxy::url() const { return fmt::format("http://{}:{}@127.0.0.1:{}", PROXY_USER, secret_, port_); }

EnvironmentChanges OutboundProxy::child_environment() const
{
    return {{"http_proxy", url()}, {"no_proxy", std::nullopt}, {"NO_PROXY", std::nullopt}};
}

}  // namespace mirava::outbound
