#include "dlna/ssdp_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cerrno>

#include "base/text.h"
#include "platform/sockets.h"
#include "runtime/diagnostics_log.h"
#include "runtime/select.h"
#include "runtime/task_group.h"
#include "upnp/http_text.h"
#include "upnp/text_helpers.h"

namespace mirava::dlna {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr std::chrono::seconds announce_interval{10};
constexpr std::chrono::milliseconds search_reply_repeat_delay{50};
constexpr std::size_t ssdp_recv_buffer_size = 4096;

constexpr std::array<std::chrono::seconds, 3> announce_delays{std::chrono::seconds(0), std::chrono::seconds(1),
                                                              std::chrono::seconds(3)};

udp::endpoint ssdp_group_endpoint()
{
    return udp::endpoint(asio::ip::make_address_v4(ssdp_group_address), ssdp_port);
}

asio::awaitable<void> send_datagram(SsdpResponder& responder, std::string message, udp::endpoint destination)
{
    co_await responder.socket.async_send_to(asio::buffer(message), destination,
                                            asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> send_ssdp_notify_round(SsdpResponder& responder, std::string nts)
{
    for (const auto& target : all_search_targets(responder.identity))
        co_await send_datagram(responder, build_notify(responder.identity, target, nts, fresh_stamp()),
                               ssdp_group_endpoint());
}

Error socket_error(int code) { return make_error("dlna.ssdp_socket", os_error_text(code)); }

// Datagrams taken at once after a wake: a burst is drained without a wait
// per datagram, and the strand is still handed back now and then for the
// answers and the announcer.
constexpr int max_datagrams_per_wake = 64;

// One search's replies, each sent twice; a task of its own per search, so
// that its pauses never hold up the next sender.
asio::awaitable<void> send_search_answers(std::shared_ptr<SsdpResponder> responder, std::vector<std::string> replies,
                                          udp::endpoint destination)
{
    for (const auto& reply : replies) {
        co_await send_datagram(*responder, reply, destination);
        co_await runtime::sleep_for(search_reply_repeat_delay);
        co_await send_datagram(*responder, reply, destination);
    }
}

Result<udp::socket> open_ssdp_socket(asio::any_io_executor executor, asio::ip::address_v4 interface_ip)
{
    // Created close-on-exec: a child process (ffmpeg, curl) must never hold
    // port 1900 after the receiver stops.
    auto opened = platform::open_udp_socket(executor, udp::v4());
    if (!opened)
        return socket_error(opened.error().value());
    udp::socket socket = std::move(*opened);
    const int fd = socket.native_handle();
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return socket_error(errno);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(ssdp_port);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
        return socket_error(errno);
    ip_mreq membership{};
    ::inet_pton(AF_INET, std::string(ssdp_group_address).c_str(), &membership.imr_multiaddr);
    membership.imr_interface.s_addr = htonl(interface_ip.to_uint());
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0)
        return socket_error(errno);
    // Without it every NOTIFY leaves through the interface of the multicast
    // route, carrying this interface's LOCATION to a network that cannot
    // reach it.
    in_addr outgoing{};
    outgoing.s_addr = htonl(interface_ip.to_uint());
    if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof outgoing) != 0)
        return socket_error(errno);
    const int ttl = ssdp_ttl;
    if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0)
        return socket_error(errno);
    // Linux otherwise delivers the group's datagrams from every interface
    // that any socket joined; each responder hears only its own interface.
    const int off = 0;
    if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) != 0)
        return socket_error(errno);
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    if (ec)
        return socket_error(ec.value());
    return socket;
}

}  // namespace

std::shared_ptr<SsdpResponder> open_interface_responder(asio::any_io_executor executor,
                                                        asio::ip::address_v4 interface_ip, std::uint16_t http_port,
                                                        std::string udn, std::vector<platform::InterfaceAddress> lan,
                                                        DiagnosticsLog& log)
{
    auto socket = open_ssdp_socket(executor, interface_ip);
    if (!socket) {
        log.append(fmt::format("DLNA SSDP failed interface={} error={}", interface_ip.to_string(),
                               socket.error().message));
        return nullptr;
    }
    log.append(fmt::format("DLNA SSDP ready interface={} location=http://{}:{}/description.xml",
                           interface_ip.to_string(), interface_ip.to_string(), http_port));
    SsdpIdentity identity{std::move(udn), boot_id_now(), interface_ip, http_port};
    return std::make_shared<SsdpResponder>(
        SsdpResponder{std::move(identity), std::move(lan), std::move(*socket), log});
}

asio::awaitable<void> run_ssdp_announcer(std::shared_ptr<SsdpResponder> responder, ShutdownReceiver shutdown)
{
    for (const auto delay : announce_delays) {
        // A stop does not cut these waits short; the receiver stop aborts
        // the task if it comes first.
        if (delay.count() != 0)
            co_await runtime::sleep_for(delay);
        if (shutdown.borrow())
            co_return;
        co_await send_ssdp_notify_round(*responder, "ssdp:alive");
    }
    for (;;) {
        auto woke = co_await runtime::select(runtime::deadline(announce_interval), shutdown.changed());
        if (woke.index() == 0) {
            co_await send_ssdp_notify_round(*responder, "ssdp:alive");
            continue;
        }
        co_await send_ssdp_notify_round(*responder, "ssdp:byebye");
        co_return;
    }
}

std::vector<std::string> SearchAnswerer::answer(std::string_view bytes, const udp::endpoint& sender,
                                                std::size_t pending_answers, Clock::time_point now)
{
    const std::string text = lossy_utf8(bytes);
    if (!is_search_request(text))
        return {};
    if (!sender.address().is_v4() || !platform::in_any_subnet(lan_, sender.address().to_v4())) {
        drops_.note(sender, "outside LAN subnets", now);
        return {};
    }
    if (pending_answers >= max_pending_search_answers) {
        drops_.note(sender, "too many answers pending", now);
        return {};
    }
    if (!limiter_.admit(sender.address().to_v4(), now)) {
        drops_.note(sender, "over the sender's search rate", now);
        return {};
    }
    const auto st = upnp::find_header(text, "ST");
    log_.append(fmt::format("DLNA SSDP M-SEARCH remote={}:{} st={}", sender.address().to_string(), sender.port(),
                            st ? cut_for_log(*st) : std::string("<none>")));
    std::vector<std::string> replies;
    for (const auto& target : match_search_target(identity_, st))
        replies.push_back(build_search_response(identity_, target, fresh_stamp()));
    return replies;
}

std::vector<std::string> answer_datagram(const SsdpIdentity& identity,
                                         const std::vector<platform::InterfaceAddress>& lan, std::string_view bytes,
                                         const udp::endpoint& sender, DiagnosticsLog& log)
{
    SearchAnswerer answerer(identity, lan, log);
    return answerer.answer(bytes, sender, 0, SearchAnswerer::Clock::now());
}

namespace {

// Reads and answers datagrams until cancelled. One wait per wake, not one
// select per datagram: a burst costs little more than the kernel's copy.
asio::awaitable<void> receive_searches(std::shared_ptr<SsdpResponder> responder)
{
    std::vector<char> buffer(ssdp_recv_buffer_size, 0);
    SearchAnswerer answerer(responder->identity, responder->lan, responder->log);
    // The answers run on this listener's strand, as the socket requires;
    // they end with the listener.
    runtime::TaskGroup answers;
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    const auto handle = [&](std::size_t length, const udp::endpoint& sender) {
        auto replies = answerer.answer(std::string_view(buffer.data(), length), sender, answers.running(),
                                       SearchAnswerer::Clock::now());
        if (!replies.empty())
            answers.spawn(executor, send_search_answers(responder, std::move(replies), sender), "ssdp search answer");
    };
    for (;;) {
        udp::endpoint sender;
        // MSG_TRUNC makes the kernel report a datagram's full length, so an
        // oversized one can be dropped instead of read cut short.
        auto [ec, length] = co_await responder->socket.async_receive_from(asio::buffer(buffer), sender, MSG_TRUNC,
                                                                          asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted ||
            (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
            co_return;
        for (int read = 1;; ++read) {
            if (!ec && length <= buffer.size())
                handle(length, sender);
            if (read == max_datagrams_per_wake)
                break;
            // The socket does not block: this takes what is already queued.
            length = responder->socket.receive_from(asio::buffer(buffer), sender, MSG_TRUNC, ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again)
                break;
        }
    }
}

}  // namespace

asio::awaitable<void> run_ssdp_search_listener(std::shared_ptr<SsdpResponder> responder, ShutdownReceiver shutdown)
{
    co_await runtime::select(shutdown.changed(), receive_searches(std::move(responder)));
}

}  // namespace mirava::dlna
