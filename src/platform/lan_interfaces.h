#pragma once
// The machine's IPv4 interface addresses, as the receiver sees them. The
// enumeration is a function the receiver is handed, so that tests can pin
// the list.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace mirava::platform {

struct InterfaceAddress {
    std::string name;
    boost::asio::ip::address_v4 address;
    boost::asio::ip::address_v4 netmask;
};

using InterfaceLister = std::function<Result<std::vector<InterfaceAddress>>()>;

// The system's enumeration (getifaddrs): every IPv4 address of every
// interface, in the system's order.
Result<std::vector<InterfaceAddress>> list_system_interfaces();

// The LAN addresses: every IPv4 address whose first octet is not 127, in
// enumeration order.
std::vector<InterfaceAddress> collect_lan_ipv4(const std::vector<InterfaceAddress>& interfaces);

// True when `peer` lies in the subnet of one of the interfaces.
bool in_any_subnet(const std::vector<InterfaceAddress>& interfaces, boost::asio::ip::address_v4 peer);

// Every address (IPv4 and IPv6) of every interface of this machine, read
// from the system now.
Result<std::vector<boost::asio::ip::address>> list_own_addresses();

// The address is this machine's: a local one (urls::is_local_address) or,
// in any of its forms (an IPv4-mapped IPv6 one included), an address of one
// of its interfaces as they are at the call. Interfaces come and go: the
// list is kept only until the system reports a change to it (read afresh
// on every call when its reports cannot be heard). When the list cannot be
// read, every address counts as this machine's.
bool is_this_machine(const boost::asio::ip::address& address);

// A URL's host names this machine: a local host (urls::is_local_host) or a
// literal address that is_this_machine holds to be ours. A name is not
// resolved here: whoever connects checks the address it connects to.
bool names_this_machine(std::string_view host);

}  // namespace mirava::platform
