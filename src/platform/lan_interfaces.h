#pragma once
// The machine's IPv4 interface addresses, as the receiver sees them. The
// enumeration is a function the receiver is handed, so that tests can pin
// the list.
#include <boost/asio/ip/address_v4.hpp>

#include <functional>
#include <string>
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

}  // namespace mirava::platform
