/*
 * Opens the SSDP socket of one interface and decides whether a received datagram gets replies.
 * open_interface_responder joins the socket, the identity and the session's sources into a
 * responder, which the announcer and search listener coroutines then share. SearchAnswerer::answer
 * puts a datagram through a chain of checks and returns the reply texts; sending them is left to
 * its caller.
 */
#include "dlna/ssdp_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <cerrno>

#include "base/text.h"
#include "platform/sockets.h"
#include "runtime/diagnostics_log.h"
#include "upnp/http_text.h"
#include "upnp/text_helpers.h"

namespace mirava::dlna {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Call it directly after the failed system call, since any later call may overwrite errno.
Error socket_error(int code) { return make_error("dlna.ssdp_socket", os_error_text(code)); }

// The first step that fails ends the setup, and the local socket object then closes the descriptor
// on return.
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
    // Must come before bind. Each interface has its own socket on port 1900, and without this
    // option the second bind would fail with the address in use.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return socket_error(errno);
    // Bound to any address rather than the interface's own, because on Linux a socket bound to a
    // unicast address does not receive multicast datagrams.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(SSDP_PORT);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
        return socket_error(errno);
    ip_mreq membership{};
    ::inet_pton(AF_INET, std::string(SSDP_GROUP).c_str(), &membership.imr_multiaddr);
    // Joins the group on this interface only. to_uint() gives host byte order, hence the htonl.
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
    // The system default of 1 would keep multicast on the local link; this value lets it pass
    // through a few routers.
    const int ttl = SSDP_TTL;
    if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0)
        return socket_error(errno);
    // Linux otherwise delivers the group's datagrams from every interface
    // that any socket joined; each responder hears only its own interface.
    const int off = 0;
    if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) != 0)
        return socket_error(errno);
    boost::system::error_code ec;
    // A direct send or receive on the socket then reports would_block instead of holding up the
    // thread.
    socket.non_blocking(true, ec);
    if (ec)
        return socket_error(ec.value());
    return socket;
}

}  // namespace

// Failure is logged here and returned as null, not as an error, so that the caller can go on with
// the other interfaces.
std::shared_ptr<SsdpResponder> open_interface_responder(asio::any_io_executor executor,
                                                        asio::ip::address_v4 interface_ip, std::uint16_t http_port,
                                                        std::string udn, std::vector<platform::InterfaceAddress> lan,
                                                        runtime::DiagnosticsLog& log, SessionSources sources)
{
    auto socket = open_ssdp_socket(executor, interface_ip);
    if (!socket) {
        log.append(fmt::format("DLNA SSDP failed interface={} error={}", interface_ip.to_string(),
                               socket.error().message));
        return nullptr;
    }
    log.append(fmt::format("DLNA SSDP ready interface={} location=http://{}:{}/description.xml",
                           interface_ip.to_string(), interface_ip.to_string(), http_port));
    // The boot id is read once, so all messages of this responder carry the same one and a
    // restarted receiver shows a later one. This has to happen before `sources` is moved away
    // below.
    SsdpIdentity identity{std::move(udn), boot_id_at(sources.wall_clock()), interface_ip, http_port};
    return std::make_shared<SsdpResponder>(
        SsdpResponder{std::move(identity), std::move(lan), std::move(*socket), log, std::move(sources)});
}

// The checks run from the form of the message to the limits. A datagram that is no search is
// ignored without a log line, while a refused search is noted in the drop log.
std::vector<std::string> SearchAnswerer::answer(std::string_view bytes, const udp::endpoint& sender,
                                                std::size_t pending_answers, Clock::time_point now)
{
    const std::string text = lossy_utf8(bytes);
    if (!is_search_request(text))
        return {};
    // is_v4() has to be tested first, because to_v4() throws for an IPv6 address.
    if (!sender.address().is_v4() || !platform::in_any_subnet(lan_, sender.address().to_v4())) {
        drops_.note(sender, "outside LAN subnets", now);
        return {};
    }
    // With 63 answers pending the search goes on; with 64 it is dropped.
    if (pending_answers >= MAX_PENDING_SEARCH_ANSWERS) {
        drops_.note(sender, "too many answers pending", now);
        return {};
    }
    // Comes last because admit() uses up one of the sender's searches, which a search refused
    // above should not cost. A tracked sender has 10 at once and regains 10 a second, so the
    // eleventh in the same instant is refused and one 100 ms later passes.
    if (!limiter_.admit(sender.address().to_v4(), now)) {
        drops_.note(sender, "over the sender's search rate", now);
        return {};
    }
    // Logged only after admission, so the sender's rate limit also bounds these lines.
    const auto st = upnp::find_header(text, "ST");
    log_.append(fmt::format("DLNA SSDP M-SEARCH remote={}:{} st={}", sender.address().to_string(), sender.port(),
                            st ? cut_for_log(*st) : std::string("<none>")));
    std::vector<std::string> replies;
    // Each reply gets its own stamp and so asks for its own 01-NLS id. An ST of "ssdp:all" gives
    // nine replies, an unknown one none.
    for (const auto& target : match_search_target(identity_, st))
        replies.push_back(build_search_response(identity_, target, fresh_stamp(sources_.wall_clock, sources_.ids)));
    return replies;
}

// Answers a single datagram without any history: the answerer is new on each call and the pending
// count is 0, so only the message form and the subnet check can refuse it.
std::vector<std::string> answer_datagram(const SsdpIdentity& identity,
                                         const std::vector<platform::InterfaceAddress>& lan, std::string_view bytes,
                                         const udp::endpoint& sender, runtime::DiagnosticsLog& log)
{
    const SessionSources sources;
    SearchAnswerer answerer(identity, lan, log, sources);
    return answerer.answer(bytes, sender, 0, sources.clock.now());
}

// Generates both coroutine templates for the real socket type in this source file. Another socket
// type needs its own instantiation.
template asio::awaitable<void> run_ssdp_announcer(std::shared_ptr<SsdpResponder>, ShutdownReceiver);
template asio::awaitable<void> run_ssdp_search_listener(std::shared_ptr<SsdpResponder>, ShutdownReceiver);

}  // namespace mirava::dlna
