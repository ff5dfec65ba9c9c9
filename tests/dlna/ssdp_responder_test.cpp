#include "dlna/ssdp_responder.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace mirava::dlna {
namespace {

namespace ip = boost::asio::ip;

InterfaceAddress lan_entry(const char* address, const char* netmask)
{
    return InterfaceAddress{"veth0", ip::make_address_v4(address), ip::make_address_v4(netmask)};
}

class SearchAnswers : public ::testing::Test {
protected:
    testing::TempHome home_;  // the search log lines go to a private log
    SsdpIdentity identity_{"uuid:5f2b1c3e-8a7d-4e21-9b6f-0c1d2e3f4a5b", "1765859259",
                           ip::make_address_v4("10.77.1.2"), 8200};
    std::vector<InterfaceAddress> lan_{lan_entry("10.77.1.2", "255.255.255.0")};
    ip::udp::endpoint phone_{ip::make_address_v4("10.77.1.3"), 50123};
};

std::string search(std::string_view st_line)
{
    return "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n" +
           std::string(st_line) + "\r\n";
}

TEST_F(SearchAnswers, AnswersEachMatchingTargetFromOwnLocation)
{
    auto log = DiagnosticsLog::memory();
    const auto replies = answer_datagram(identity_, lan_, search("ST: ssdp:all\r\n"), phone_, *log);
    ASSERT_EQ(replies.size(), 9u);
    EXPECT_NE(replies[0].find("\r\nST: upnp:rootdevice\r\n"), std::string::npos);
    EXPECT_NE(replies[8].find("\r\nUSN: uuid:5f2b1c3e-8a7d-4e21-9b6f-0c1d2e3f4a5b\r\n"), std::string::npos);
    for (const auto& reply : replies)
        EXPECT_NE(reply.find("\r\nLOCATION: http://10.77.1.2:8200/description.xml\r\n"), std::string::npos);
}

TEST_F(SearchAnswers, RecognisesSearchesLooselyAndIgnoresTheRest)
{
    auto log = DiagnosticsLog::memory();
    EXPECT_EQ(answer_datagram(identity_, lan_, "m-search * HTTP/1.1\r\nst: upnp:rootdevice\r\n\r\n", phone_, *log).size(),
              9u);
    EXPECT_EQ(answer_datagram(identity_, lan_, "NOTIFY * HTTP/1.1\r\nX: m-search\r\nST: ssdp:all\r\n\r\n", phone_, *log)
                  .size(),
              9u);
    EXPECT_TRUE(answer_datagram(identity_, lan_, "NOTIFY * HTTP/1.1\r\nNT: upnp:rootdevice\r\n\r\n", phone_, *log).empty());
    EXPECT_TRUE(answer_datagram(identity_, lan_, search(""), phone_, *log).empty());
    // Invalid bytes are replaced, and the text is still read.
    EXPECT_EQ(answer_datagram(identity_, lan_, search("X-Junk: \xff\xfe\r\nST: ssdp:all\r\n"), phone_, *log).size(), 9u);
}

TEST_F(SearchAnswers, OnlySendersInALanSubnetAreAnswered)
{
    auto log = DiagnosticsLog::memory();
    const ip::udp::endpoint outsider{ip::make_address_v4("203.0.113.9"), 1900};
    EXPECT_TRUE(answer_datagram(identity_, lan_, search("ST: ssdp:all\r\n"), outsider, *log).empty());
    // A second LAN interface admits its own subnet.
    lan_.push_back(lan_entry("192.168.50.10", "255.255.255.0"));
    const ip::udp::endpoint other_lan{ip::make_address_v4("192.168.50.77"), 1900};
    EXPECT_EQ(answer_datagram(identity_, lan_, search("ST: ssdp:all\r\n"), other_lan, *log).size(), 9u);
}

TEST(LanInterfaces, KeepsNonLoopbackAddressesInOrder)
{
    const std::vector<InterfaceAddress> listed{lan_entry("127.0.0.1", "255.0.0.0"),
                                               lan_entry("10.77.1.2", "255.255.255.0"),
                                               lan_entry("127.5.5.5", "255.0.0.0"),
                                               lan_entry("192.168.1.20", "255.255.0.0")};
    const auto lan = collect_lan_ipv4(listed);
    ASSERT_EQ(lan.size(), 2u);
    EXPECT_EQ(lan[0].address.to_string(), "10.77.1.2");
    EXPECT_EQ(lan[1].address.to_string(), "192.168.1.20");
    EXPECT_TRUE(in_any_subnet(lan, ip::make_address_v4("192.168.200.1")));
    EXPECT_FALSE(in_any_subnet(lan, ip::make_address_v4("10.77.2.1")));
}

}  // namespace
}  // namespace mirava::dlna
