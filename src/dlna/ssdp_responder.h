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

#include "dlna/lan_interfaces.h"
#include "dlna/ssdp_messages.h"
#include "base/result.h"
#include "runtime/diagnostics_log.h"
#include "runtime/task.h"
#include "runtime/watch.h"

namespace mirava::dlna {

inline constexpr std::size_t ssdp_recv_buffer_size = 4096;
inline constexpr std::chrono::milliseconds search_reply_repeat_delay{50};
inline constexpr std::chrono::seconds announce_interval{10};

struct SsdpResponder {
    SsdpIdentity identity;
    // Searches are answered only for senders in one of these subnets, so
    // that a spoofed sender cannot turn us into an amplifier.
    std::vector<InterfaceAddress> lan;
    boost::asio::ip::udp::socket socket;
    DiagnosticsLog& log;
};

using ShutdownReceiver = runtime::WatchReceiver<bool>;

Result<boost::asio::ip::udp::socket> open_ssdp_socket(boost::asio::any_io_executor executor,
                                                      boost::asio::ip::address_v4 interface_ip);

// Logs its success or failure; nothing when the socket cannot be opened.
std::shared_ptr<SsdpResponder> open_interface_responder(boost::asio::any_io_executor executor,
                                                        boost::asio::ip::address_v4 interface_ip,
                                                        std::uint16_t http_port, std::string udn,
                                                        std::vector<InterfaceAddress> lan, DiagnosticsLog& log);

boost::asio::awaitable<void> send_datagram(SsdpResponder& responder, std::string message,
                                           boost::asio::ip::udp::endpoint destination);
boost::asio::awaitable<void> send_ssdp_notify_round(SsdpResponder& responder, std::string nts);

boost::asio::awaitable<void> run_ssdp_announcer(std::shared_ptr<SsdpResponder> responder, ShutdownReceiver shutdown);
boost::asio::awaitable<void> run_ssdp_search_listener(std::shared_ptr<SsdpResponder> responder,
                                                      ShutdownReceiver shutdown);

// What the listener does with one received datagram: the replies to send
// to the sender, in order, each to be sent twice.
// Logs the search it finds.
std::vector<std::string> answer_datagram(const SsdpIdentity& identity, const std::vector<InterfaceAddress>& lan,
                                         std::string_view bytes, const boost::asio::ip::udp::endpoint& sender,
                                         DiagnosticsLog& log);

}  // namespace mirava::dlna
