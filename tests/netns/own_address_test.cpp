// Runs in a network namespace of its own (own_address_test.sh), where this
// machine has, besides loopback, the LAN addresses below on an interface,
// and "pc.example" names the IPv4 one in /etc/hosts. A server that listens
// on every address must be reached through none of them: not by the
// outbound proxy (GET and CONNECT), not by the relay of a received item,
// not by the probes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http_client/http_client.h"
#include "local_media/local_media_session.h"
#include "outbound_proxy/outbound_proxy.h"
#include "outbound_proxy/proxy_request.h"
#include "platform/lan_interfaces.h"
#include "runtime/runtime.h"
#include "stream_analyzer/playlist_fetch.h"
#include "support/fixture_server.h"
#include "support/loopback_client.h"
#include "support/temp_home.h"

namespace mirava {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using mirava::testing::FixtureServer;

// Both addresses come from ranges reserved for documentation, so they belong to no real host. They
// have to match what the namespace is set up with; SetUp checks the IPv4 one.
constexpr std::string_view OWN_V4 = "192.0.2.10";
constexpr std::string_view OWN_V6 = "2001:db8::10";
constexpr std::string_view OWN_NAME = "pc.example";
constexpr std::string_view INTERFACE = "mvown0";

// Builds a bodiless request. auth is a whole header line without its line end: the first CRLF
// after it ends that line and the second ends the head. No Host line is sent, since the target
// itself names the host.
std::string raw(std::string_view method, std::string_view target, const std::string& auth)
{
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n" + auth + "\r\n\r\n";
}

// The tests share one runtime and one upstream server, and the server's request count runs on from
// test to test. Each test that uses it therefore notes the count first and compares with that, not
// with zero.
class OwnAddressTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        rt_ = new runtime::Runtime(3);
        boost::json::value script = {{"routes", {{"/ok", {{"body", "hello"}}}}}};
        upstream_ = new FixtureServer(*rt_, script, "0.0.0.0");
    }
    // The reverse of the set-up order: the server goes while the runtime it was built on still
    // exists.
    static void TearDownTestSuite()
    {
        delete upstream_;
        delete rt_;
    }
    // A fatal failure here skips the test body, so outside the prepared namespace the tests stop
    // with the hint below instead of changing addresses.
    void SetUp() override
    {
        auto own = platform::list_own_addresses();
        ASSERT_TRUE(own);
        ASSERT_NE(std::find(own->begin(), own->end(), make_address(std::string(OWN_V4))), own->end())
            << "run by own_address_test.sh, which gives this machine " << OWN_V4;
    }

    static std::string port() { return std::to_string(upstream_->port()); }
    static std::size_t upstream_requests() { return upstream_->requests().size(); }
    // EXPECT is used because ASSERT returns without a value and so needs a void function. A failed
    // start is recorded and gives null.
    static std::shared_ptr<outbound_proxy::OutboundProxy> start_proxy(outbound_proxy::ProxyOptions options = {})
    {
        auto proxy = outbound_proxy::OutboundProxy::start(rt_->executor(), options);
        EXPECT_TRUE(proxy);
        return proxy ? *proxy : nullptr;
    }
    static std::string auth(const outbound_proxy::OutboundProxy& proxy)
    {
        const std::string url = proxy.url();
        const auto user_end = url.find(':', 7);
        const auto secret_end = url.find('@');
        return "Proxy-Authorization: " +
               outbound_proxy::basic_credentials(url.substr(7, user_end - 7),
                                                 url.substr(user_end + 1, secret_end - user_end - 1));
    }

    static runtime::Runtime* rt_;
    static FixtureServer* upstream_;
};
runtime::Runtime* OwnAddressTest::rt_ = nullptr;
FixtureServer* OwnAddressTest::upstream_ = nullptr;

TEST_F(OwnAddressTest, TheInterfacesAddressesCountAsThisMachineAsTheyAreNow)
{
    struct Case {
        std::string address;
        bool ours;
    };
    // An IPv4-mapped IPv6 address counts as the IPv4 address inside it, while a neighbour in the
    // same subnet does not count.
    const std::vector<Case> cases{
        {std::string(OWN_V4), true},
        {std::string(OWN_V6), true},
        {"::ffff:" + std::string(OWN_V4), true},
        {"192.0.2.11", false},  // the same subnet, another host
        {"2001:db8::11", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        // The same question is asked of a parsed address and of a host text. The text form takes
        // IPv6 in brackets, as in a URL, so a colon in the address decides whether they are added.
        EXPECT_EQ(platform::is_this_machine(make_address(c.address)), c.ours);
        EXPECT_EQ(platform::names_this_machine(c.address.find(':') == std::string::npos ? c.address
                                                                                         : "[" + c.address + "]"),
                  c.ours);
    }
    EXPECT_TRUE(http_client::names_local_host("http://" + std::string(OWN_V4) + ":8080/a.m3u8"));
    EXPECT_TRUE(http_client::names_local_host("http://[" + std::string(OWN_V6) + "]/a.m3u8"));
    EXPECT_FALSE(http_client::names_local_host("http://192.0.2.11/a.m3u8"));
    // A name is not resolved here: whoever connects judges the address.
    EXPECT_FALSE(http_client::names_local_host("http://" + std::string(OWN_NAME) + "/a.m3u8"));

    // An address that comes later counts from the moment it is there, and no
    // longer once gone, however recently the list was read before.
    const std::string dev = std::string(INTERFACE);
    // "nodad" turns off duplicate address detection, so the IPv6 address does not start out as
    // tentative.
    for (const auto& [added, prefix] : {std::pair<std::string, std::string>{"192.0.2.77", "/32"},
                                        {"2001:db8::77", "/128 nodad"}}) {
        SCOPED_TRACE(added);
        const auto address = make_address(added);
        // Asking before the address exists proves that the later answer comes from the add, and
        // gives a remembered list the chance to be wrong.
        EXPECT_FALSE(platform::is_this_machine(address));
        ASSERT_EQ(std::system(("ip addr add " + added + prefix + " dev " + dev).c_str()), 0);
        EXPECT_TRUE(platform::is_this_machine(address));
        EXPECT_TRUE(platform::names_this_machine(address.is_v4() ? added : "[" + added + "]"));
        // The delete takes the prefix length without "nodad": "/128 nodad" is cut at the space to
        // "/128", while "/32" has no space, so find gives npos and substr keeps it whole.
        ASSERT_EQ(std::system(("ip addr del " + added + prefix.substr(0, prefix.find(' ')) + " dev " + dev).c_str()), 0);
        EXPECT_FALSE(platform::is_this_machine(address));
        EXPECT_TRUE(platform::is_this_machine(make_address(std::string(OWN_V4))));
    }

    // A point-to-point address is this machine's own end, not its peer's.
    ASSERT_EQ(std::system(("ip addr add 192.0.2.78 peer 192.0.2.79 dev " + dev).c_str()), 0);
    EXPECT_TRUE(platform::is_this_machine(make_address("192.0.2.78")));
    EXPECT_FALSE(platform::is_this_machine(make_address("192.0.2.79")));
    // The list is the system's enumeration of addresses, each once as it has it.
    auto own = platform::list_own_addresses();
    ASSERT_TRUE(own) << own.error().message;
    // Built straight from getifaddrs as an independent list to compare with.
    std::vector<asio::ip::address> enumerated;
    ifaddrs* list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    for (const ifaddrs* it = list; it; it = it->ifa_next) {
        // An interface entry may have no address, and its family must not be read then.
        if (!it->ifa_addr)
            continue;
        if (it->ifa_addr->sa_family == AF_INET) {
            // sin_addr is in network byte order, while address_v4 takes the number in host order.
            enumerated.push_back(asio::ip::address_v4(ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr)));
        } else if (it->ifa_addr->sa_family == AF_INET6) {
            // IPv6 bytes are copied in the order they have. The scope id stays 0 and takes part in
            // comparing address_v6 values, so the lists match only if list_own_addresses leaves it
            // at 0 too.
            asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr.s6_addr, bytes.size());
            enumerated.push_back(asio::ip::address_v6(bytes));
        }
    }
    freeifaddrs(list);
    // The point-to-point address is removed after both lists were taken, so both include it.
    ASSERT_EQ(std::system(("ip addr del 192.0.2.78 peer 192.0.2.79 dev " + dev).c_str()), 0);
    // Sorting takes the order out of the comparison, but repeats stay, so an address listed twice
    // on one side would fail it.
    std::sort(own->begin(), own->end());
    std::sort(enumerated.begin(), enumerated.end());
    EXPECT_EQ(*own, enumerated);
    EXPECT_GE(enumerated.size(), 5u);  // loopback's two, the LAN's two, the link's own v6 and the one above
}

TEST_F(OwnAddressTest, TheProxyRefusesThisMachinesLanAddressByAddressAndByName)
{
    const std::string v4 = std::string(OWN_V4);
    const std::string name = std::string(OWN_NAME);
    // Reachable: with the refusal off, the same request gets there.
    {
        // Without this control, an upstream that could not be reached would also leave the count
        // unchanged below, and the refusals would prove little.
        auto open = start_proxy({.refuse_local_hosts = false});
        const auto before = upstream_requests();
        auto reply = testing::http_exchange(open->port(), raw("GET", "http://" + v4 + ":" + port() + "/ok", auth(*open)));
        EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
        EXPECT_EQ(upstream_requests(), before + 1);
    }
    auto proxy = start_proxy();
    // Covers plain requests, whose target is a full URL, and CONNECT, whose target is host and
    // port. The host is given as an address, as a name that has to be resolved, and as an
    // IPv4-mapped address.
    const std::vector<std::pair<std::string, std::string>> requests{
        {"GET", "http://" + v4 + ":" + port() + "/ok"},
        {"HEAD", "http://" + v4 + ":" + port() + "/ok"},
        {"GET", "http://" + name + ":" + port() + "/ok"},
        {"GET", "http://[::ffff:" + v4 + "]:" + port() + "/ok"},
        {"CONNECT", v4 + ":" + port()},
        {"CONNECT", name + ":" + port()},
        {"CONNECT", "[" + std::string(OWN_V6) + "]:" + port()},
        {"CONNECT", "[::ffff:" + v4 + "]:" + port()},
    };
    const auto before = upstream_requests();
    for (const auto& [method, target] : requests) {
        SCOPED_TRACE(method + " " + target);
        auto reply = testing::http_exchange(proxy->port(), raw(method, target, auth(*proxy)));
        EXPECT_EQ(reply.status_line, "HTTP/1.1 403 Local Host Refused");
    }
    // The count shows that the 403 was given without a request reaching the server first.
    EXPECT_EQ(upstream_requests(), before);
}

TEST_F(OwnAddressTest, TheRelayAndTheProbesRefuseIt)
{
    testing::TempHome home;
    auto tasks = std::make_shared<runtime::TaskGroup>();
    const auto before = upstream_requests();
    // The literal address can be judged from the URL, but the name can be judged only once it is
    // resolved.
    for (const std::string& host : {std::string(OWN_V4), std::string(OWN_NAME)}) {
        SCOPED_TRACE(host);
        const std::string url = "http://" + host + ":" + port() + "/ok";
        // Opening the session succeeds even for this machine's own address; the refusal shows when
        // the playback URL is requested.
        auto session = local_media::open_local_media_session(rt_->executor(), tasks, url);
        ASSERT_TRUE(session);
        const std::string playback = session->prepared.playback_url;
        const auto port_start = playback.find(':', 7) + 1;
        const auto relay_port = static_cast<std::uint16_t>(std::stoi(playback.substr(port_start)));
        const std::string path = playback.substr(playback.find('/', port_start));
        auto reply = testing::http_exchange(relay_port, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(reply.raw, "");  // the page gets no reply

        auto probed = asio::co_spawn(rt_->executor(),
                                     stream_analyzer::fetch_playlist(url, stream_analyzer::UrlOrigin::lan_peer),
                                     asio::use_future)
                          .get();
        ASSERT_FALSE(probed);
        // The code tells a refusal from a connection that merely failed.
        EXPECT_EQ(probed.error().code, "http.local_host");
    }
    // One comparison covers the relay and the probe for both hosts, since the count was taken
    // before the loop.
    EXPECT_EQ(upstream_requests(), before);
    tasks->abort_all();
}

}  // namespace
}  // namespace mirava
