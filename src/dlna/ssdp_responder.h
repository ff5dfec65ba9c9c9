#pragma once
// One SSDP responder per LAN address: a UDP socket on port 1900 that has
// joined the SSDP group on that interface and sends from it, an announcer
// task (alive rounds, byebye on stop) and a search listener task that
// answers M-SEARCH (the receiver handle runs both on one strand).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "dlna/search_limits.h"
#include "dlna/ssdp_messages.h"
#include "platform/lan_interfaces.h"
#include "runtime/diagnostics_log.h"
#include "runtime/task.h"
#include "runtime/watch.h"

namespace mirava::dlna {

struct SsdpResponder {
    SsdpIdentity identity;
    // Searches are answered only for senders in one of these subnets, so
    // that a spoofed sender cannot turn us into an amplifier.
    std::vector<platform::InterfaceAddress> lan;
    boost::asio::ip::udp::socket socket;
    DiagnosticsLog& log;
};

using ShutdownReceiver = runtime::WatchReceiver<bool>;

// Logs its success or failure; nothing when the socket cannot be opened.
std::shared_ptr<SsdpResponder> open_interface_responder(boost::asio::any_io_executor executor,
                                                        boost::asio::ip::address_v4 interface_ip,
                                                        std::uint16_t http_port, std::string udn,
                                                        std::vector<platform::InterfaceAddress> lan,
                                                        DiagnosticsLog& log);

boost::asio::awaitable<void> run_ssdp_announcer(std::shared_ptr<SsdpResponder> responder, ShutdownReceiver shutdown);
boost::asio::awaitable<void> run_ssdp_search_listener(std::shared_ptr<SsdpResponder> responder,
                                                      ShutdownReceiver shutdown);

// What the listener decides for each received datagram, without sockets:
// the replies to send to the sender, in order, each to be sent twice.
// Nothing for a datagram that is not a search, and nothing (with the drop
// log's line) for a search from outside the LAN subnets, over its sender's
// share, or while `max_pending_search_answers` answers are still going out.
// Every answered search gets its "DLNA SSDP M-SEARCH" line.
class SearchAnswerer {
public:
    using Clock = std::chrono::steady_clock;

    SearchAnswerer(const SsdpIdentity& identity, const std::vector<platform::InterfaceAddress>& lan,
                   DiagnosticsLog& log)
        : identity_(identity), lan_(lan), log_(log), drops_(log)
    {
    }

    std::vector<std::string> answer(std::string_view bytes, const boost::asio::ip::udp::endpoint& sender,
                                    std::size_t pending_answers, Clock::time_point now);

private:
    const SsdpIdentity& identity_;
    const std::vector<platform::InterfaceAddress>& lan_;
    DiagnosticsLog& log_;
    SearchRateLimiter limiter_;
    SearchDropLog drops_;
};

// One datagram judged on its own, as the first search of its sender: the
// entry point of parser tests and fuzz targets.
std::vector<std::string> answer_datagram(const SsdpIdentity& identity,
                                         const std::vector<platform::InterfaceAddress>& lan, std::string_view bytes,
                                         const boost::asio::ip::udp::endpoint& sender, DiagnosticsLog& log);

}  // namespace mirava::dlna
