#include "outbound_proxy/outbound_proxy.h"

// g++ 12 reports a false mismatched new/delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <charconv>

#include "loopback_http/server.h"
#include "loopback_http/session_server.h"
#include "outbound_proxy/proxy_connection.h"
#include "platform/uuid.h"

namespace mirava::outbound_proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view PROXY_USER = "mirava";

// The accept loop's own bound only keeps the descriptors bounded: the
// places of the authenticated connections and of those reading their head
// are kept by the connections themselves. Twice the waiting allowance
// leaves room to accept a newcomer (which ends the oldest waiting one)
// while the ended ones are still closing; past it a connection waits in
// the listen queue.
asio::awaitable<void> accept_connections(tcp::acceptor acceptor, std::shared_ptr<const ProxyContext> context,
                                         std::shared_ptr<runtime::TaskGroup> tasks)
{
    const std::size_t bound = context->options.max_connections + 2 * context->options.max_waiting_heads;
    loopback_http::ConnectionTasks connections{std::move(tasks), acceptor.get_executor(), "proxy connection"};
    auto handle = [context](tcp::socket socket, tcp::endpoint) {
        context->connections->fetch_add(1);
        // A relayed head goes out alone, ahead of its body: no waiting for
        // the peer's acknowledgement of it.
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        return serve_proxy_connection(std::move(socket), context);
    };
    auto serving = loopback_http::serve(
        acceptor, {.max_connections = bound, .close_when_full = false},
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
    proxy->context_ = std::make_shared<const ProxyContext>(
        ProxyContext{options, basic_credentials(PROXY_USER, proxy->secret_), proxy->connections_});
    proxy->tasks_->spawn(executor, accept_connections(std::move(listener->acceptor), proxy->context_, proxy->tasks_),
                         "outbound proxy");
    return proxy;
}

OutboundProxy::~OutboundProxy() { stop(); }

void OutboundProxy::stop() { tasks_->abort_all(); }

std::string OutboundProxy::url() const { return fmt::format("http://{}:{}@127.0.0.1:{}", PROXY_USER, secret_, port_); }

std::optional<std::uint16_t> loopback_proxy_port(const EnvironmentChanges& environment)
{
    for (const auto& [name, value] : environment) {
        if (name != "http_proxy" || !value)
            continue;
        std::string_view url = *value;
        const auto host = url.rfind("127.0.0.1:");
        if (!url.starts_with("http://") || host == std::string_view::npos || (url[host - 1] != '/' && url[host - 1] != '@'))
            return std::nullopt;
        url.remove_prefix(host + std::string_view("127.0.0.1:").size());
        if (url.ends_with('/'))
            url.remove_suffix(1);
        unsigned port = 0;
        auto [end, ec] = std::from_chars(url.data(), url.data() + url.size(), port);
        if (ec != std::errc() || end != url.data() + url.size() || port > 65535)
            return std::nullopt;
        return static_cast<std::uint16_t>(port);
    }
    return std::nullopt;
}

EnvironmentChanges OutboundProxy::child_environment() const
{
    return {{"http_proxy", url()}, {"no_proxy", std::nullopt}, {"NO_PROXY", std::nullopt}};
}

}  // namespace mirava::outbound_proxy
