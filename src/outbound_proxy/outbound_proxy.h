#pragma once
// A loopback HTTP proxy through which the program's own children (ffmpeg)
// fetch media that a phone named. ffmpeg follows redirects and playlist
// entries by itself; pointed at this proxy, every one of those requests
// comes here and is refused when it leads to this machine (a loopback,
// unspecified or link-local address or one of its own interfaces'
// addresses, by name or by what the name resolves to). Plain http requests are repeated with the program's HTTP client;
// https goes through CONNECT tunnels to an address checked and then pinned.
//
// Only the children should use it: it listens on 127.0.0.1 on a port of the
// system's choice and asks for credentials made fresh for each proxy, which
// the children get in their environment (readable by this user only), never
// on a command line.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "runtime/clock.h"
#include "runtime/task_group.h"

namespace mirava::outbound_proxy {

// Connections served at once among those whose head showed the
// credentials; one past them is closed as its head is read.
inline constexpr std::size_t PROXY_MAX_CONNECTIONS = 64;
// Connections reading their head, apart from those places: at the bound a
// newcomer ends the oldest of them. A head must be whole within the limit,
// and one without the credentials is answered 407 and closed at once.
inline constexpr std::size_t PROXY_MAX_WAITING_HEADS = 16;
inline constexpr std::chrono::seconds PROXY_HEAD_TIMEOUT{1};
// A connection whose answer had a length the client could tell its end by
// waits this long for the client's next head (ffmpeg asks for an HLS
// playlist's segments on one connection), as one of the connections reading
// their head; every request on it is checked as the first one was.
inline constexpr std::chrono::seconds PROXY_KEEP_ALIVE_TIMEOUT{10};
// Nothing moved either way for this long ends a relay or a tunnel.
inline constexpr std::chrono::seconds PROXY_IDLE_TIMEOUT{60};

// The status of a request or CONNECT refused because it leads to this
// machine. ffmpeg writes its reason phrase in its warning
// "HTTP error 403 Local Host Refused", by which a session tells this
// refusal from a server's own 403.
inline constexpr std::string_view LOCAL_HOST_REFUSED_STATUS = "403 Local Host Refused";

struct ProxyOptions {
    // Tests of the relaying itself switch the refusal off to reach a server
    // on 127.0.0.1; the product never does.
    bool refuse_local_hosts = true;
    std::size_t max_connections = PROXY_MAX_CONNECTIONS;
    std::size_t max_waiting_heads = PROXY_MAX_WAITING_HEADS;
    std::chrono::milliseconds idle_timeout = PROXY_IDLE_TIMEOUT;
    // What every time limit of a connection is measured on; it outlives
    // the proxy.
    runtime::Clock* clock = &runtime::steady_clock();
};

struct ProxyContext;

using EnvironmentChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The loopback port a child's environment sends its http and https to
// (`http_proxy` "http://...@127.0.0.1:<port>"): the only place a child that
// fetches a received item may connect to. Nothing when the environment
// names no such proxy.
std::optional<std::uint16_t> loopback_proxy_port(const EnvironmentChanges& environment);

class OutboundProxy {
public:
    // Binds 127.0.0.1:0 and starts accepting; the error is the bind's text.
    static Result<std::shared_ptr<OutboundProxy>> start(boost::asio::any_io_executor executor,
                                                        ProxyOptions options = {});
    ~OutboundProxy();
    OutboundProxy(const OutboundProxy&) = delete;
    OutboundProxy& operator=(const OutboundProxy&) = delete;

    // Closes the listener and ends every connection. Idempotent.
    void stop();

    std::uint16_t port() const { return port_; }
    // "http://mirava:<secret>@127.0.0.1:<port>": for the children only.
    std::string url() const;
    // What a child's environment needs for all of its http and https
    // requests to come here: http_proxy set, no_proxy and NO_PROXY removed
    // (a "no_proxy=127.0.0.1" of the user's would let ffmpeg go around it).
    EnvironmentChanges child_environment() const;
    // Connections being served now.
    std::size_t connections() const { return connections_->load(); }

private:
    OutboundProxy() = default;

    std::shared_ptr<const ProxyContext> context_;
    std::shared_ptr<runtime::TaskGroup> tasks_ = std::make_shared<runtime::TaskGroup>();
    std::shared_ptr<std::atomic<std::size_t>> connections_ = std::make_shared<std::atomic<std::size_t>>(0);
    std::uint16_t port_ = 0;
    std::string secret_;
};

}  // namespace mirava::outbound_proxy
