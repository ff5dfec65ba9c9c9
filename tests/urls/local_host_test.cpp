#include "urls/local_host.h"

#include <gtest/gtest.h>

namespace mirava::urls {
namespace {

TEST(LocalHost, HostsAsAUrlWritesThem)
{
    struct Case {
        std::string_view host;
        bool local;
    };
    const Case cases[] = {
        {"localhost", true},
        {"LocalHost.", true},
        {"cam.localhost", true},
        {"127.0.0.1", true},
        {"127.254.3.9", true},
        {"0.0.0.0", true},
        {"169.254.169.254", true},
        {"[::1]", true},
        {"::1", true},
        {"[::]", true},
        {"[fe80::1%25eth0]", true},  // the zone is cut off
        {"fe80::1%eth0", true},
        {"[febf::1]", true},
        {"[::ffff:127.0.0.1]", true},
        {"[::FFFF:a9fe:a9fe]", true},  // mapped 169.254.169.254
        {"mylocalhost", false},
        {"localhost.example.com", false},
        {"10.0.0.9", false},
        {"128.0.0.1", false},
        {"169.255.0.1", false},
        {"[fec0::1]", false},
        {"[::ffff:10.0.0.9]", false},
        {"127.1", false},        // not dotted decimal: the caller normalises it first
        {"2130706433", false},
        {"[::1", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(is_local_host(c.host), c.local);
    }
}

TEST(LocalHost, Addresses)
{
    using boost::asio::ip::make_address;
    EXPECT_TRUE(is_local_address(make_address("127.0.0.1")));
    EXPECT_TRUE(is_local_address(make_address("::ffff:0.0.0.1")));
    EXPECT_TRUE(is_local_address(make_address("fe80::2")));
    EXPECT_FALSE(is_local_address(make_address("192.168.1.2")));
    EXPECT_FALSE(is_local_address(make_address("2001:db8::1")));
    EXPECT_FALSE(is_local_address(make_address("::ffff:192.168.1.2")));
}

}  // namespace
}  // namespace mirava::urls
