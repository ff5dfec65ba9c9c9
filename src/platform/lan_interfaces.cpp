#include "platform/lan_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>

#include "base/text.h"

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
