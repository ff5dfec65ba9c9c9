#pragma once
// Whether a host or an address names this machine, for requests a LAN peer
// asks for: such a request must never reach our own services.
#include <boost/asio/ip/address.hpp>

#include <string_view>

namespace mirava::urls {

// A URL's host as it appears there (any case, IPv6 in brackets, a zone or a
// trailing dot allowed) names this machine: "localhost" or a name under it,
// an IPv4 address in 127.0.0.0/8, 0.0.0.0/8 or 169.254.0.0/16, or the IPv6
// ::1, ::, fe80::/10 or an IPv4-mapped form of one of those. IPv4 must be
// dotted decimal here: a caller that reads "127.1" as an address normalises
// it first.
bool is_local_host(std::string_view host);

// 127.0.0.0/8, 0.0.0.0/8, 169.254.0.0/16, ::1, ::, fe80::/10, and the
// IPv4-mapped forms of the IPv4 ones.
bool is_local_address(const boost::asio::ip::address& address);

}  // namespace mirava::urls
