#include "platform/lan_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/text.h"
#include "urls/local_host.h"

namespace mirava::platform {

namespace {

boost::asio::ip::address_v4 to_address(const sockaddr* sa)
{
    if (!sa || sa->sa_family != AF_INET)
        return {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
}

}  // namespace

Result<std::vector<InterfaceAddress>> list_system_interfaces()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return make_error("platform.interfaces", os_error_text(errno));
    std::vector<InterfaceAddress> out;
    for (const ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET)
            continue;
        out.push_back(InterfaceAddress{it->ifa_name ? it->ifa_name : "", to_address(it->ifa_addr),
                                       to_address(it->ifa_netmask)});
    }
    freeifaddrs(list);
    return out;
}

Result<std::vector<boost::asio::ip::address>> list_own_addresses()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return make_error("platform.interfaces", os_error_text(errno));
    std::vector<boost::asio::ip::address> out;
    for (const ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr)
            continue;
        if (it->ifa_addr->sa_family == AF_INET) {
            out.push_back(to_address(it->ifa_addr));
        } else if (it->ifa_addr->sa_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
            boost::asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, bytes.size());
            out.push_back(boost::asio::ip::address_v6(bytes));
        }
    }
    freeifaddrs(list);
    return out;
}

bool is_this_machine(const boost::asio::ip::address& address)
{
    if (urls::is_local_address(address))
        return true;
    // The plain form of each side: ::ffff:a.b.c.d is a.b.c.d, and a zone
    // does not make an address another one.
    const auto plain = [](const boost::asio::ip::address& a) -> boost::asio::ip::address {
        if (a.is_v6() && a.to_v6().is_v4_mapped())
            return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
        if (a.is_v6())
            return boost::asio::ip::address_v6(a.to_v6().to_bytes());
        return a;
    };
    const auto own = list_own_addresses();
    if (!own)
        return true;
    const auto wanted = plain(address);
    return std::any_of(own->begin(), own->end(), [&](const auto& a) { return plain(a) == wanted; });
}

bool names_this_machine(std::string_view host)
{
    if (urls::is_local_host(host))
        return true;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (auto zone = host.find('%'); zone != std::string_view::npos)
        host = host.substr(0, zone);
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(std::string(host), ec);
    return !ec && is_this_machine(address);
}

std::vector<InterfaceAddress> collect_lan_ipv4(const std::vector<InterfaceAddress>& interfaces)
{
    std::vector<InterfaceAddress> out;
    for (const auto& entry : interfaces)
        if (entry.address.to_bytes()[0] != 127)
            out.push_back(entry);
    return out;
}

bool in_any_subnet(const std::vector<InterfaceAddress>& interfaces, boost::asio::ip::address_v4 peer)
{
    for (const auto& entry : interfaces) {
        const auto mask = entry.netmask.to_uint();
        if ((entry.address.to_uint() & mask) == (peer.to_uint() & mask))
            return true;
    }
    return false;
}

}  // namespace mirava::platform
