#pragma once
// One SSDP responder per LAN address: a UDP socket on port 1900 that has
// joined the SSDP group on that interface and sends from it, an announcer
// task (alive rounds, byebye on stop) and a search listener task that
// answers M-SEARCH (the receiver handle runs both on one strand).
//
// The two tasks take any datagram socket that offers what they use of
// udp::socket (async_send_to, async_receive_from, and a receive_from that
// does not block), and wait on the responder's clock: the program runs them
// on the interface's socket and the steady clock, a test on a socket in
// memory and a clock it moves.
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "dlna/search_limits.h"
#include "dlna/ssdp_messages.h"
#include "platform/lan_interfaces.h"
#include "platform/uuid.h"
#include "runtime/clock.h"
#include "runtime/diagnostics_log.h"
#include "runtime/select.h"
#include "runtime/task.h"
#include "runtime/task_group.h"
#include "runtime/watch.h"

namespace mirava::dlna {

// Where the receiver's sessions read the time and take the ids their
// messages carry: the program's steady clock, wall clock and random UUIDs,
// or a test's own, so that the test sees exactly what goes on the wire.
struct SessionSources {
    runtime::Clock& clock = runtime::steady_clock();
    platform::IdSource ids = platform::random_uuids();
    platform::WallClock wall_clock = platform::system_wall_clock();
};

template <class Socket>
struct BasicSsdpResponder {
    SsdpIdentity identity;
    // Searches are answered only for senders in one of these subnets, so
    // that a spoofed sender cannot turn us into an amplifier.
    std::vector<platform::InterfaceAddress> lan;
    Socket socket;
    runtime::DiagnosticsLog& log;
    SessionSources sources;
};
using SsdpResponder = BasicSsdpResponder<boost::asio::ip::udp::socket>;

using ShutdownReceiver = runtime::WatchReceiver<bool>;

// Logs its success or failure; nothing when the socket cannot be opened.
std::shared_ptr<SsdpResponder> open_interface_responder(boost::asio::any_io_executor executor,
                                                        boost::asio::ip::address_v4 interface_ip,
                                                        std::uint16_t http_port, std::string udn,
                                                        std::vector<platform::InterfaceAddress> lan,
                                                        runtime::DiagnosticsLog& log, SessionSources sources);

template <class Socket>
boost::asio::awaitable<void> run_ssdp_announcer(std::shared_ptr<BasicSsdpResponder<Socket>> responder,
                                                ShutdownReceiver shutdown);
template <class Socket>
boost::asio::awaitable<void> run_ssdp_search_listener(std::shared_ptr<BasicSsdpResponder<Socket>> responder,
                                                      ShutdownReceiver shutdown);

// What the listener decides for each received datagram, without sockets:
// the replies to send to the sender, in order, each to be sent twice.
// Nothing for a datagram that is not a search, and nothing (with the drop
// log's line) for a search from outside the LAN subnets, over its sender's
// share, or while `max_pending_search_answers` answers are still going out.
// Every answered search gets its "DLNA SSDP M-SEARCH" line.
class SearchAnswerer {
public:
    using Clock = runtime::Clock;

    SearchAnswerer(const SsdpIdentity& identity, const std::vector<platform::InterfaceAddress>& lan,
                   runtime::DiagnosticsLog& log, const SessionSources& sources)
        : identity_(identity), lan_(lan), log_(log), sources_(sources), drops_(log)
    {
    }

    std::vector<std::string> answer(std::string_view bytes, const boost::asio::ip::udp::endpoint& sender,
                                    std::size_t pending_answers, Clock::time_point now);

private:
    const SsdpIdentity& identity_;
    const std::vector<platform::InterfaceAddress>& lan_;
    runtime::DiagnosticsLog& log_;
    const SessionSources& sources_;
    SearchRateLimiter limiter_;
    SearchDropLog drops_;
};

// One datagram judged on its own, as the first search of its sender: the
// entry point of parser tests and fuzz targets.
std::vector<std::string> answer_datagram(const SsdpIdentity& identity,
                                         const std::vector<platform::InterfaceAddress>& lan, std::string_view bytes,
                                         const boost::asio::ip::udp::endpoint& sender, runtime::DiagnosticsLog& log);

namespace detail {

namespace asio = boost::asio;

inline constexpr std::chrono::seconds ANNOUNCE_INTERVAL{10};
inline constexpr std::chrono::milliseconds SEARCH_REPLY_REPEAT_DELAY{50};
inline constexpr std::size_t SSDP_RECV_BUFFER_SIZE = 4096;
inline constexpr std::array<std::chrono::seconds, 3> ANNOUNCE_DELAYS{std::chrono::seconds(0), std::chrono::seconds(1),
                                                                     std::chrono::seconds(3)};
// Datagrams taken at once after a wake: a burst is drained without a wait
// per datagram, and the strand is still handed back now and then for the
// answers and the announcer.
inline constexpr int MAX_DATAGRAMS_PER_WAKE = 64;

inline asio::ip::udp::endpoint ssdp_group_endpoint()
{
    return asio::ip::udp::endpoint(asio::ip::make_address_v4(SSDP_GROUP), SSDP_PORT);
}

// A send that fails loses that datagram only: SSDP repeats itself, and the
// next message may well go out.
template <class Socket>
asio::awaitable<void> send_datagram(Socket& socket, std::string message, asio::ip::udp::endpoint destination)
{
    co_await socket.async_send_to(asio::buffer(message), destination, asio::as_tuple(asio::use_awaitable));
}

template <class Socket>
asio::awaitable<void> send_notify_round(BasicSsdpResponder<Socket>& responder, std::string nts)
{
    for (const auto& target : all_search_targets(responder.identity)) {
        auto message = build_notify(responder.identity, target, nts,
                                    fresh_stamp(responder.sources.wall_clock, responder.sources.ids));
        co_await send_datagram(responder.socket, std::move(message), ssdp_group_endpoint());
    }
}

// One search's replies, each sent twice; a task of its own per search, so
// that its pauses never hold up the next sender.
template <class Socket>
asio::awaitable<void> send_search_answers(std::shared_ptr<BasicSsdpResponder<Socket>> responder,
                                          std::vector<std::string> replies, asio::ip::udp::endpoint destination)
{
    for (const auto& reply : replies) {
        co_await send_datagram(responder->socket, reply, destination);
        co_await responder->sources.clock.sleep_for(SEARCH_REPLY_REPEAT_DELAY);
        co_await send_datagram(responder->socket, reply, destination);
    }
}

// Reads and answers datagrams until cancelled. One wait per wake, not one
// select per datagram: a burst costs little more than the kernel's copy.
template <class Socket>
asio::awaitable<void> receive_searches(std::shared_ptr<BasicSsdpResponder<Socket>> responder)
{
    std::vector<char> buffer(SSDP_RECV_BUFFER_SIZE, 0);
    SearchAnswerer answerer(responder->identity, responder->lan, responder->log, responder->sources);
    // The answers run on this listener's strand, as the socket requires;
    // they end with the listener.
    runtime::TaskGroup answers;
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    const auto handle = [&](std::size_t length, const asio::ip::udp::endpoint& sender) {
        auto replies = answerer.answer(std::string_view(buffer.data(), length), sender, answers.running(),
                                       responder->sources.clock.now());
        if (!replies.empty())
            answers.spawn(executor, send_search_answers(responder, std::move(replies), sender), "ssdp search answer");
    };
    for (;;) {
        asio::ip::udp::endpoint sender;
        // MSG_TRUNC makes the kernel report a datagram's full length, so an
        // oversized one can be dropped instead of read cut short.
        auto [ec, length] = co_await responder->socket.async_receive_from(asio::buffer(buffer), sender, MSG_TRUNC,
                                                                          asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted)
            co_return;
        // (Taken in a statement of its own: g++ 12 cannot parse it inside
        // the condition of a template.)
        const auto cancellation = co_await asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != asio::cancellation_type::none)
            co_return;
        for (int read = 1;; ++read) {
            if (!ec && length <= buffer.size())
                handle(length, sender);
            if (read == MAX_DATAGRAMS_PER_WAKE)
                break;
            // The socket does not block: this takes what is already queued.
            length = responder->socket.receive_from(asio::buffer(buffer), sender, MSG_TRUNC, ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again)
                break;
        }
    }
}

}  // namespace detail

template <class Socket>
boost::asio::awaitable<void> run_ssdp_announcer(std::shared_ptr<BasicSsdpResponder<Socket>> responder,
                                                ShutdownReceiver shutdown)
{
    runtime::Clock& clock = responder->sources.clock;
    for (const auto delay : detail::ANNOUNCE_DELAYS) {
        // A stop does not cut these waits short; the receiver stop aborts
        // the task if it comes first.
        if (delay.count() != 0)
            co_await clock.sleep_for(delay);
        if (shutdown.borrow())
            co_return;
        co_await detail::send_notify_round(*responder, "ssdp:alive");
    }
    for (;;) {
        auto woke = co_await runtime::select(clock.sleep_for(detail::ANNOUNCE_INTERVAL), shutdown.changed());
        if (woke.index() == 0) {
            co_await detail::send_notify_round(*responder, "ssdp:alive");
            continue;
        }
        co_await detail::send_notify_round(*responder, "ssdp:byebye");
        co_return;
    }
}

template <class Socket>
boost::asio::awaitable<void> run_ssdp_search_listener(std::shared_ptr<BasicSsdpResponder<Socket>> responder,
                                                      ShutdownReceiver shutdown)
{
    co_await runtime::select(shutdown.changed(), detail::receive_searches(std::move(responder)));
}

// The program's socket type is built once, in ssdp_responder.cpp.
extern template boost::asio::awaitable<void> run_ssdp_announcer(std::shared_ptr<SsdpResponder>, ShutdownReceiver);
extern template boost::asio::awaitable<void> run_ssdp_search_listener(std::shared_ptr<SsdpResponder>,
                                                                      ShutdownReceiver);

}  // namespace mirava::dlna
