#pragma once
// One connection of the outbound proxy (outbound_proxy.h), for any client
// stream: a TCP socket in the program, an in-memory one in a test. It reads
// a request head, checks the credentials, then relays a plain http request
// (and reads the next head when the answer allows it) or tunnels a CONNECT;
// every time limit is measured on the clock of the proxy's options.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "http_client/http_client.h"
#include "outbound_proxy/outbound_proxy.h"
#include "outbound_proxy/playlist_check.h"
#include "outbound_proxy/proxy_request.h"
#include "platform/lan_interfaces.h"
#include "platform/sockets.h"
#include "runtime/clock.h"
#include "runtime/select.h"
#include "runtime/stream_io.h"
#include "urls/schemes.h"

namespace mirava::outbound_proxy {

// The connections still reading their request head, oldest first. They
// have an allowance of their own (ProxyOptions::max_waiting_heads), apart
// from the places of the connections that showed the credentials; at its
// bound a newcomer ends the oldest waiting one, so that connections opened
// and left silent never keep a child's requests out.
class HeadWaits {
public:
    struct Wait {
        boost::asio::any_io_executor executor;  // the connection's own
        std::function<void()> end_reading;      // run on `executor`, only while `reading`
        bool reading = true;                    // read and written on `executor` only
        std::atomic<bool> ended{false};         // a newcomer took its place
    };

    explicit HeadWaits(std::size_t bound) : bound_(std::max<std::size_t>(bound, 1)) {}

    // Called on the connection's executor as it starts to read its head.
    std::shared_ptr<Wait> enter(boost::asio::any_io_executor executor, std::function<void()> end_reading)
    {
        auto wait = std::make_shared<Wait>();
        wait->executor = executor;
        wait->end_reading = std::move(end_reading);
        std::shared_ptr<Wait> oldest;
        {
            std::lock_guard lock(mutex_);
            if (waiting_.size() >= bound_) {
                oldest = waiting_.front();
                waiting_.pop_front();
            }
            waiting_.push_back(wait);
        }
        if (oldest) {
            oldest->ended = true;
            boost::asio::post(oldest->executor, [oldest] {
                if (oldest->reading)
                    oldest->end_reading();
            });
        }
        return wait;
    }

    // Called on the connection's executor once its head is read (or not).
    void leave(const std::shared_ptr<Wait>& wait)
    {
        wait->reading = false;
        std::lock_guard lock(mutex_);
        if (auto it = std::find(waiting_.begin(), waiting_.end(), wait); it != waiting_.end())
            waiting_.erase(it);
    }

    std::size_t size() const
    {
        std::lock_guard lock(mutex_);
        return waiting_.size();
    }

private:
    const std::size_t bound_;
    mutable std::mutex mutex_;
    std::deque<std::shared_ptr<Wait>> waiting_;
};

// What every connection of one proxy is handed.
struct ProxyContext {
    ProxyOptions options;
    std::string expected_credentials;  // the Proxy-Authorization value
    // The connections being served; each one counts itself out as it ends.
    std::shared_ptr<std::atomic<std::size_t>> connections;
    // Those of them whose head showed the credentials (at most
    // options.max_connections).
    std::shared_ptr<std::atomic<std::size_t>> authenticated = std::make_shared<std::atomic<std::size_t>>(0);
    std::shared_ptr<HeadWaits> head_waits = std::make_shared<HeadWaits>(options.max_waiting_heads);
};

namespace proxy_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

inline constexpr std::chrono::seconds PROXY_CONNECT_TIMEOUT{10};

struct ConnectionCount {
    std::shared_ptr<std::atomic<std::size_t>> count;
    ~ConnectionCount() { count->fetch_sub(1); }
};

// One of the places of the connections that showed the credentials, or
// none when all are taken; given back at the end.
class AuthenticatedPlace {
public:
    AuthenticatedPlace(std::shared_ptr<std::atomic<std::size_t>> count, std::size_t bound) : count_(std::move(count))
    {
        if (count_->fetch_add(1) >= bound) {
            count_->fetch_sub(1);
            count_.reset();
        }
    }
    ~AuthenticatedPlace()
    {
        if (count_)
            count_->fetch_sub(1);
    }
    AuthenticatedPlace(const AuthenticatedPlace&) = delete;
    AuthenticatedPlace& operator=(const AuthenticatedPlace&) = delete;
    bool taken() const { return count_ != nullptr; }

private:
    std::shared_ptr<std::atomic<std::size_t>> count_;
};

// What the socket takes at once, with no wait (0 when it takes nothing now);
// nothing when the peer is gone.
inline std::optional<std::size_t> write_now(tcp::socket& socket, std::string_view bytes)
{
    boost::system::error_code ec;
    if (!socket.non_blocking())
        socket.non_blocking(true, ec);
    if (ec)
        return 0;  // never a write that waits, here
    const std::size_t n = socket.write_some(asio::buffer(bytes), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again)
        return 0;
    if (ec)
        return std::nullopt;
    return n;
}

// Writes everything within the idle limit; false when the peer is gone or slow.
template <class Stream>
asio::awaitable<bool> write_all(Stream& stream, std::string_view bytes, std::chrono::milliseconds limit,
                                runtime::Clock& clock)
{
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
        // What the socket takes at once goes out here: no time limit to
        // set and cancel, no completion to hand to another thread. Only
        // the rest waits, within the limit.
        const auto n = write_now(stream, bytes);
        if (!n)
            co_return false;
        bytes.remove_prefix(*n);
        if (bytes.empty())
            co_return true;
    }
    const auto outcome = co_await runtime::write_with_deadline(stream, bytes, limit, clock);
    co_return outcome == runtime::WriteOutcome::written;
}

enum class HeadFailure { closed, too_large, unreadable, timed_out };

// The next request head from `buffer` and the stream, read within `limit`
// however many reads it takes, as one of `waits` (which may end the reading
// early). `buffer` keeps what came after the head: the next request, or a
// tunnel's first bytes.
template <class Stream>
asio::awaitable<std::variant<ProxyRequest, HeadFailure>> read_head(Stream& stream, beast::flat_buffer& buffer,
                                                                   HeadWaits& waits, runtime::Clock& clock,
                                                                   runtime::Clock::duration limit)
{
    RequestHeadReader reader;
    const auto outcome = [&](RequestHeadReader::Step step) -> std::optional<std::variant<ProxyRequest, HeadFailure>> {
        switch (step) {
        case RequestHeadReader::Step::need_more: return std::nullopt;
        case RequestHeadReader::Step::done: return reader.request();
        case RequestHeadReader::Step::too_large: return HeadFailure::too_large;
        case RequestHeadReader::Step::unreadable: return HeadFailure::unreadable;
        }
        return HeadFailure::unreadable;
    };
    if (buffer.size() > 0)
        if (auto done = outcome(reader.feed(buffer)))
            co_return std::move(*done);
    const auto executor = co_await asio::this_coro::executor;
    const runtime::IoDeadline deadline(stream, executor, limit, clock);
    const auto wait = waits.enter(executor, [&stream] { runtime::cancel_io(stream); });
    struct Leave {
        HeadWaits& waits;
        const std::shared_ptr<HeadWaits::Wait>& wait;
        ~Leave() { waits.leave(wait); }
    } leave{waits, wait};
    while (!deadline.passed() && !wait->ended) {
        auto [ec, n] =
            co_await stream.async_read_some(buffer.prepare(8192), asio::as_tuple(asio::use_awaitable));
        if (ec)
            break;
        buffer.commit(n);
        if (auto done = outcome(reader.feed(buffer)))
            co_return std::move(*done);
    }
    co_return deadline.passed() ? HeadFailure::timed_out : HeadFailure::closed;
}

// An absolute-form target that names more than the scheme.
inline bool is_plain_http_url(std::string_view target)
{
    return target.size() > 7 && urls::is_http_url(target, urls::HttpSchemes::http_only);
}

struct HeldBody {
    std::string bytes;  // the body's first bytes, or all of a playlist
    bool ended = false;
    std::optional<std::string> refusal;  // the answer instead of the body
};

// Reads as much of the body as tells whether ffmpeg would read it as a
// playlist, and all of a playlist, which is refused when it names a URI
// of another scheme (playlist_check.h), into `piece`, the connection's
// buffer. Nothing when the body failed.
template <class Body>
asio::awaitable<std::optional<HeldBody>> hold_playlist(Body& body, std::string& piece)
{
    HeldBody held;
    auto start = BodyStart::incomplete;
    while (!held.ended && (start != BodyStart::other)) {
        if (held.bytes.size() > MAX_CHECKED_PLAYLIST_BYTES) {
            held.refusal = proxy_answer("502 Bad Gateway", "The playlist is too large to be checked.");
            co_return held;
        }
        if (!co_await body.read_into(piece))
            co_return std::nullopt;
        held.ended = piece.empty();
        held.bytes.append(piece);
        if (start == BodyStart::incomplete)
            start = body_start(held.bytes, held.ended);
    }
    if (start == BodyStart::playlist && !is_fetchable_playlist(held.bytes))
        held.refusal =
            proxy_answer("403 Forbidden", "The playlist names a URI of another scheme than http or https.");
    co_return held;
}

// A plain http request, repeated with the HTTP client and relayed back.
// True when the answer went out whole with an end the client can tell and
// `keep_alive` allows the connection to carry the client's next request.
// `piece` is the connection's buffer for the body's bytes, kept from one
// request to the next (its room is traded with the transfer's).
template <class Stream>
asio::awaitable<bool> relay(Stream& client, const ProxyRequest& request, const ProxyContext& context,
                            bool keep_alive, std::string& piece)
{
    const auto limit = context.options.idle_timeout;
    auto& clock = *context.options.clock;
    if (!is_plain_http_url(request.target)) {
        co_await write_all(client, proxy_answer("400 Bad Request", "Only absolute http URLs are relayed."), limit,
                           clock);
        co_return false;
    }
    http_client::Request upstream_request;
    upstream_request.method = request.method;
    upstream_request.url = request.target;
    upstream_request.headers = upstream_request_headers(request.headers);
    http_client::ClientOptions options;
    options.connect_timeout = PROXY_CONNECT_TIMEOUT;
    options.read_timeout = limit;
    options.max_redirects = 0;  // the client follows them, each one through here
    options.use_proxy = false;
    options.refuse_local_hosts = context.options.refuse_local_hosts;
    // The connection's own strand: the transfer's steps need no hand-off.
    const auto executor = co_await asio::this_coro::executor;
    http_client::Client http_client(executor, options);
    auto upstream = co_await http_client.open(std::move(upstream_request));
    if (!upstream) {
        const auto& error = upstream.error();
        if (error.code == "http.local_host")
            co_await write_all(client, proxy_answer(LOCAL_HOST_REFUSED_STATUS, error.message), limit, clock);
        else if (error.code == "http.timeout")
            co_await write_all(client, proxy_answer("504 Gateway Timeout", error.message), limit, clock);
        else
            co_await write_all(client, proxy_answer("502 Bad Gateway", error.message), limit, clock);
        co_return false;
    }
    auto& body = **upstream;
    // The relayed head declares exactly this length, or none (relayed_response_head).
    const auto length = body.head().first("Transfer-Encoding") ? std::nullopt : body.head().declared_length();
    if (request.method == "HEAD")
        co_return co_await write_all(client, relayed_response_head(body.head(), keep_alive), limit, clock) &&
            keep_alive;
    keep_alive = keep_alive && length.has_value();
    auto held = co_await hold_playlist(body, piece);
    if (!held)
        co_return false;  // the body failed before anything was sent
    if (held->refusal) {
        co_await write_all(client, *held->refusal, limit, clock);
        co_return false;
    }
    // The head and the bytes read with it in one write.
    std::string first = relayed_response_head(body.head(), keep_alive);
    std::uint64_t sent = held->bytes.size();
    first += held->bytes;
    held->bytes.clear();
    if (!co_await write_all(client, first, limit, clock))
        co_return false;
    // While nothing is left to write, what arrives goes out where it
    // arrives, as much as the socket takes at once: the next bytes are
    // read while the client reads these.
    bool client_gone = false;
    http_client::BodyStream::Sink pass_on;
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
        pass_on = [&](std::string_view bytes) -> std::size_t {
            if (client_gone)
                return 0;
            const auto n = write_now(client, bytes);
            client_gone = !n;
            sent += n.value_or(0);
            return n.value_or(0);
        };
    }
    while (!held->ended) {
        const auto got = co_await body.read_into(piece, pass_on ? &pass_on : nullptr);
        if (!got || client_gone)
            co_return false;  // a failed body shows as a short one, then the close
        if (piece.empty())
            break;
        sent += piece.size();
        if (!co_await write_all(client, piece, limit, clock))
            co_return false;
    }
    co_return keep_alive && sent == *length;
}


// When bytes last moved either way through a tunnel, on the proxy's clock.
using ActivityTime = std::atomic<runtime::Clock::duration::rep>;

inline void note_activity(ActivityTime& last_activity, runtime::Clock& clock)
{
    last_activity = clock.now().time_since_epoch().count();
}

// One direction of a tunnel. The end of one side's bytes is passed on as
// the end of the other's (a half close); a failure closes both streams,
// which ends the other direction too.
template <class From, class To>
asio::awaitable<void> copy_bytes(From& from, To& to, ActivityTime& last_activity, runtime::Clock& clock)
{
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        auto [read_ec, n] = co_await from.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (n > 0) {
            note_activity(last_activity, clock);
            auto [write_ec, written] =
                co_await asio::async_write(to, asio::buffer(buffer.data(), n), asio::as_tuple(asio::use_awaitable));
            if (write_ec) {
                runtime::close_stream(from);
                runtime::close_stream(to);
                co_return;
            }
            note_activity(last_activity, clock);
        }
        if (read_ec == asio::error::eof) {
            runtime::end_sending(to);
            co_return;
        }
        if (read_ec) {
            runtime::close_stream(from);
            runtime::close_stream(to);
            co_return;
        }
    }
}

template <class Stream>
asio::awaitable<void> copy_both_ways(Stream& client, tcp::socket& upstream, ActivityTime& last_activity,
                                     runtime::Clock& clock)
{
    using namespace asio::experimental::awaitable_operators;
    co_await (copy_bytes(client, upstream, last_activity, clock) && copy_bytes(upstream, client, last_activity, clock));
}

// Ends once nothing has moved for `limit`; it looks every eighth of it.
inline asio::awaitable<void> idle_watch(const ActivityTime& last_activity, std::chrono::milliseconds limit,
                                        runtime::Clock& clock)
{
    using namespace std::chrono_literals;
    const auto step = std::max<std::chrono::milliseconds>(limit / 8, 10ms);
    for (;;) {
        co_await clock.sleep_for(step);
        const auto last = runtime::Clock::time_point(runtime::Clock::duration(last_activity.load()));
        if (clock.now() - last >= limit)
            co_return;
    }
}

// The addresses a CONNECT may go to: what the name resolves to, less every
// address of this machine. The tunnel connects to one of exactly these, so a second
// resolution (a rebinding DNS answer) never decides where it goes.
inline asio::awaitable<std::optional<std::vector<tcp::endpoint>>> tunnel_endpoints(const Authority& target,
                                                                                  bool refuse_local,
                                                                                  runtime::Clock& clock)
{
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto outcome = co_await runtime::select(
        resolver.async_resolve(target.host, std::to_string(target.port), asio::as_tuple(asio::use_awaitable)),
        clock.sleep_for(PROXY_CONNECT_TIMEOUT));
    if (outcome.index() != 0)
        co_return std::nullopt;
    auto [ec, results] = std::get<0>(std::move(outcome));
    if (ec)
        co_return std::nullopt;
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : results)
        if (!refuse_local || !platform::is_this_machine(entry.endpoint().address()))
            endpoints.push_back(entry.endpoint());
    co_return endpoints;
}

template <class Stream>
asio::awaitable<void> tunnel(Stream& client, const ProxyRequest& request, std::string leftover,
                             const ProxyContext& context)
{
    const auto limit = context.options.idle_timeout;
    auto& clock = *context.options.clock;
    const auto target = parse_authority(request.target);
    if (!target) {
        co_await write_all(client, proxy_answer("400 Bad Request", "A CONNECT target is host:port."), limit, clock);
        co_return;
    }
    const std::string refused = "Refused to connect to an address of this machine.";
    if (context.options.refuse_local_hosts && platform::names_this_machine(target->host)) {
        co_await write_all(client, proxy_answer(LOCAL_HOST_REFUSED_STATUS, refused), limit, clock);
        co_return;
    }
    const auto endpoints = co_await tunnel_endpoints(*target, context.options.refuse_local_hosts, clock);
    if (!endpoints) {
        co_await write_all(client, proxy_answer("502 Bad Gateway", "The host name could not be resolved."), limit,
                           clock);
        co_return;
    }
    if (endpoints->empty()) {
        co_await write_all(client, proxy_answer(LOCAL_HOST_REFUSED_STATUS, refused), limit, clock);
        co_return;
    }
    tcp::socket upstream(client.get_executor());
    bool connected = false;
    for (const auto& endpoint : *endpoints) {
        // Opened close-on-exec, as every socket of the program is.
        auto opened = platform::open_tcp_socket(client.get_executor(), endpoint.protocol());
        if (!opened)
            continue;
        upstream = std::move(*opened);
        auto outcome = co_await runtime::select(upstream.async_connect(endpoint, asio::as_tuple(asio::use_awaitable)),
                                                clock.sleep_for(PROXY_CONNECT_TIMEOUT));
        if (outcome.index() == 0 && !std::get<0>(std::get<0>(outcome))) {
            connected = true;
            break;
        }
    }
    if (!connected) {
        co_await write_all(client, proxy_answer("502 Bad Gateway", "The host could not be reached."), limit, clock);
        co_return;
    }
    if (!co_await write_all(client, "HTTP/1.1 200 Connection established\r\n\r\n", limit, clock))
        co_return;
    if (!leftover.empty() && !co_await write_all(upstream, leftover, limit, clock))
        co_return;
    ActivityTime last_activity{clock.now().time_since_epoch().count()};
    // Until both sides have ended, or nothing moved for the idle limit.
    co_await runtime::select(copy_both_ways(client, upstream, last_activity, clock),
                             idle_watch(last_activity, limit, clock));
}

}  // namespace proxy_detail

// Serves one client connection to its end; the connection was counted in
// `context->connections` when it was accepted and is counted out here.
template <class Stream>
boost::asio::awaitable<void> serve_proxy_connection(Stream client, std::shared_ptr<const ProxyContext> context)
{
    using namespace proxy_detail;
    ConnectionCount counted{context->connections};
    const auto limit = context->options.idle_timeout;
    auto& clock = *context->options.clock;
    beast::flat_buffer buffer;  // what came after the previous head
    // One buffer for every piece of every relayed body: its room is handed
    // back to the transfer each time, while the transfer's own one is
    // filled during the write.
    std::string piece;
    for (bool first = true;; first = false) {
        auto read = co_await read_head(client, buffer, *context->head_waits, clock,
                                       first ? runtime::Clock::duration(PROXY_HEAD_TIMEOUT)
                                             : runtime::Clock::duration(PROXY_KEEP_ALIVE_TIMEOUT));
        if (auto* failure = std::get_if<HeadFailure>(&read)) {
            if (*failure == HeadFailure::too_large)
                co_await write_all(client,
                                   proxy_answer("431 Request Header Fields Too Large", "The request head is too large."),
                                   limit, clock);
            else if (*failure == HeadFailure::unreadable)
                co_await write_all(client, proxy_answer("400 Bad Request", "The request could not be read."), limit,
                                   clock);
            co_return;
        }
        const auto& request = std::get<ProxyRequest>(read);
        if (!carries_credentials(request, context->expected_credentials)) {
            co_await write_all(client, credentials_challenge(), limit, clock);
            co_return;
        }
        const AuthenticatedPlace place(context->authenticated, context->options.max_connections);
        if (!place.taken())
            co_return;  // every place is taken: closed without an answer
        if (request.method == "CONNECT") {
            co_await tunnel(client, request, beast::buffers_to_string(buffer.data()), *context);
            co_return;
        }
        if (request.method != "GET" && request.method != "HEAD") {
            co_await write_all(client,
                               proxy_answer("405 Method Not Allowed", "Only GET, HEAD and CONNECT are relayed."), limit,
                               clock);
            co_return;
        }
        if (!co_await relay(client, request, *context, allows_keep_alive(request), piece))
            co_return;
    }
}

}  // namespace mirava::outbound_proxy
