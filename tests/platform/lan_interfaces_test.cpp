/*
 * Filters a hand-made interface list down to its LAN addresses, then reads the host's real list
 * and looks for loopback in it, so only the second test depends on the machine.
 */
#include "platform/lan_interfaces.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace mirava::platform {
namespace {

namespace ip = boost::asio::ip;

InterfaceAddress entry(const char* address, const char* netmask)
{
    return InterfaceAddress{"veth0", ip::make_address_v4(address), ip::make_address_v4(netmask)};
}

TEST(LanInterfaces, KeepsNonLoopbackAddressesInOrder)
{
    const std::vector<InterfaceAddress> listed{entry("127.0.0.1", "255.0.0.0"), entry("10.77.1.2", "255.255.255.0"),
                                               entry("127.5.5.5", "255.0.0.0"), entry("192.168.1.20", "255.255.0.0")};
    const auto lan = collect_lan_ipv4(listed);
    ASSERT_EQ(lan.size(), 2u);
    EXPECT_EQ(lan[0].address.to_string(), "10.77.1.2");
    EXPECT_EQ(lan[1].address.to_string(), "192.168.1.20");
    EXPECT_TRUE(in_any_subnet(lan, ip::make_address_v4("192.168.200.1")));
    EXPECT_FALSE(in_any_subnet(lan, ip::make_address_v4("10.77.2.1")));
}

TEST(LanInterfaces, TheSystemListNamesLoopbackWithItsNetmask)
{
    const auto listed = list_system_interfaces();
    ASSERT_TRUE(listed) << listed.error().message;
    const auto lo = std::find_if(listed->begin(), listed->end(),
                                 [](const InterfaceAddress& a) { return a.address.to_string() == "127.0.0.1"; });
    ASSERT_NE(lo, listed->end());
    EXPECT_EQ(lo->name, "lo");
    EXPECT_EQ(lo->netmask.to_string(), "255.0.0.0");
}

}  // namespace
}  // namespace mirava::platform
