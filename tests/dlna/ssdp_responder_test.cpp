#include "dlna/ssdp_responder.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "runtime/runtime.h"
#include "runtime/task.h"
#include "support/temp_home.h"

namespace mirava::dlna {
namespace {

namespace ip = boost::asio::ip;

platform::InterfaceAddress lan_entry(const char* address, const char* netmask)
{
    return platform::InterfaceAddress{"veth0", ip::make_address_v4(address), ip::make_address_v4(netmask)};
}

using Clock = std::chrono::steady_clock;

class SearchAnswers : public ::testing::Test {
protected:
    testing::TempHome home_;  // the search log lines go to a private log
    SsdpIdentity identity_{"uuid:5f2b1c3e-8a7d-4e21-9b6f-0c1d2e3f4a5b", "1765859259",
                           ip::make_address_v4("10.77.1.2"), 8200};
    std::vector<platform::InterfaceAddress> lan_{lan_entry("10.77.1.2", "255.255.255.0")};
    ip::udp::endpoint phone_{ip::make_address_v4("10.77.1.3"), 50123};
    std::unique_ptr<DiagnosticsLog> log_ = DiagnosticsLog::memory();
    SessionSources sources_;
    SearchAnswerer answerer_{identity_, lan_, *log_, sources_};
    Clock::time_point now_ = Clock::now();

    std::size_t answers(std::string_view datagram, const ip::udp::endpoint& from, std::size_t pending = 0)
    {
        return answerer_.answer(datagram, from, pending, now_).size();
    }
    std::vector<std::string> lines_with(std::string_view part)
    {
        std::vector<std::string> found;
        for (const auto& line : log_->lines())
            if (line.find(part) != std::string::npos)
                found.push_back(line);
        return found;
    }
};

std::string search(std::string_view st_line)
{
    return "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n" +
           std::string(st_line) + "\r\n";
}

TEST_F(SearchAnswers, AnswersEachMatchingTargetFromOwnLocation)
{
    const auto replies = answerer_.answer(search("ST: ssdp:all\r\n"), phone_, 0, now_);
    ASSERT_EQ(replies.size(), 9u);
    EXPECT_NE(replies[0].find("\r\nST: upnp:rootdevice\r\n"), std::string::npos);
    EXPECT_NE(replies[8].find("\r\nUSN: uuid:5f2b1c3e-8a7d-4e21-9b6f-0c1d2e3f4a5b\r\n"), std::string::npos);
    for (const auto& reply : replies)
        EXPECT_NE(reply.find("\r\nLOCATION: http://10.77.1.2:8200/description.xml\r\n"), std::string::npos);
    EXPECT_EQ(lines_with("DLNA SSDP M-SEARCH remote=10.77.1.3:50123 st=ssdp:all").size(), 1u);
}

TEST_F(SearchAnswers, OnlyWellFormedSearchesCount)
{
    struct Case {
        std::string_view name;
        std::string datagram;
        std::size_t replies;
    };
    const Case cases[] = {
        {"lower-case request line", "m-search * http/1.1\r\nman: \"ssdp:discover\"\r\nst: upnp:rootdevice\r\n\r\n", 9},
        {"bare LF lines, MAN unquoted", "M-SEARCH * HTTP/1.1\nMAN: ssdp:discover\nST: ssdp:all\n\n", 9},
        {"invalid bytes are replaced and the text read", search("X-Junk: \xff\xfe\r\nST: ssdp:all\r\n"), 9},
        {"without MAN", "M-SEARCH * HTTP/1.1\r\nST: ssdp:all\r\n\r\n", 0},
        {"another MAN", "M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:update\"\r\nST: ssdp:all\r\n\r\n", 0},
        {"M-SEARCH inside a header", "NOTIFY * HTTP/1.1\r\nX: M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\n"
                                     "ST: ssdp:all\r\n\r\n", 0},
        {"not at the start", "\r\n" + search("ST: ssdp:all\r\n"), 0},
        {"the 20 bytes that got 11 KB", "M-SEARCH\r\nST:ssdp:all", 0},
        {"another version", "M-SEARCH * HTTP/1.0\r\nMAN: \"ssdp:discover\"\r\nST: ssdp:all\r\n\r\n", 0},
        {"another target of the request", "M-SEARCH / HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nST: ssdp:all\r\n\r\n", 0},
        {"a NOTIFY", "NOTIFY * HTTP/1.1\r\nNT: upnp:rootdevice\r\n\r\n", 0},
        {"a search without ST", search(""), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        EXPECT_EQ(answers(c.datagram, phone_), c.replies);
    }
    // Only the four searches were logged, the one without ST too.
    EXPECT_EQ(lines_with("DLNA SSDP M-SEARCH remote=").size(), 4u);
    EXPECT_EQ(lines_with("st=<none>").size(), 1u);
}

TEST_F(SearchAnswers, OnlySendersInALanSubnetAreAnswered)
{
    const ip::udp::endpoint outsider{ip::make_address_v4("203.0.113.9"), 1900};
    EXPECT_EQ(answers(search("ST: ssdp:all\r\n"), outsider), 0u);
    EXPECT_EQ(lines_with("DLNA SSDP M-SEARCH dropped remote=203.0.113.9:1900 reason=outside LAN subnets count=1").size(),
              1u);
    // A second LAN interface admits its own subnet.
    lan_.push_back(lan_entry("192.168.50.10", "255.255.255.0"));
    const ip::udp::endpoint other_lan{ip::make_address_v4("192.168.50.77"), 1900};
    EXPECT_EQ(answers(search("ST: ssdp:all\r\n"), other_lan), 9u);
}

TEST_F(SearchAnswers, EachSenderHasABoundedShare)
{
    using namespace std::chrono_literals;
    const std::string all = search("ST: ssdp:all\r\n");
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(answers(all, phone_), 9u) << "search " << i << " of the burst";
    EXPECT_EQ(answers(all, phone_), 0u);
    EXPECT_EQ(answers(all, phone_), 0u);
    // Another phone is not held back by the first one's burst.
    const ip::udp::endpoint other{ip::make_address_v4("10.77.1.4"), 1900};
    EXPECT_EQ(answers(all, other), 9u);
    // A tenth of a second gives back one search.
    now_ += 100ms;
    EXPECT_EQ(answers(all, phone_), 9u);
    EXPECT_EQ(answers(all, phone_), 0u);
    // A flood for two seconds: ten a second get through, and the drops take
    // one log line a second.
    std::size_t answered = 0;
    for (int ms = 0; ms < 2000; ms += 1) {
        now_ += 1ms;
        answered += answers(all, phone_) / 9;
    }
    EXPECT_GE(answered, 19u);
    EXPECT_LE(answered, 21u);
    const auto drops = lines_with("DLNA SSDP M-SEARCH dropped remote=10.77.1.3:50123 reason=over the sender's search rate");
    ASSERT_EQ(drops.size(), 3u);
    EXPECT_NE(drops[0].find(" count=1"), std::string::npos);
    EXPECT_EQ(lines_with("DLNA SSDP M-SEARCH remote=10.77.1.3").size(), 11u + answered);
}

TEST_F(SearchAnswers, OneDatagramOnItsOwnIsJudgedAsAFirstSearch)
{
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(answer_datagram(identity_, lan_, search("ST: ssdp:all\r\n"), phone_, *log_).size(), 9u);
    EXPECT_TRUE(answer_datagram(identity_, lan_, "M-SEARCH\r\nST: ssdp:all", phone_, *log_).empty());
}

TEST_F(SearchAnswers, PendingAnswersAreBounded)
{
    const std::string all = search("ST: ssdp:all\r\n");
    EXPECT_EQ(answers(all, phone_, max_pending_search_answers - 1), 9u);
    EXPECT_EQ(answers(all, phone_, max_pending_search_answers), 0u);
    EXPECT_EQ(lines_with("reason=too many answers pending count=1").size(), 1u);
}

// A phone's UDP socket on a loopback address of its own.
struct Phone {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    explicit Phone(const char* address)
    {
        sockaddr_in self{};
        self.sin_family = AF_INET;
        self.sin_addr.s_addr = htonl(ip::make_address_v4(address).to_uint());
        EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&self), sizeof self), 0);
    }
    ~Phone() { ::close(fd); }
    void search(std::uint16_t port, std::string_view st_line) const
    {
        const std::string datagram = search_datagram(st_line);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    // The datagrams that arrive within the time.
    int received(int window_ms) const
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(window_ms);
        int count = 0;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count()))) <= 0)
                return count;
            char buffer[4096];
            if (::recv(fd, buffer, sizeof buffer, 0) > 0)
                ++count;
        }
    }
    static std::string search_datagram(std::string_view st_line)
    {
        return "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n" +
               std::string(st_line) + "\r\n\r\n";
    }
};

TEST(SearchListener, ASlowAnswerNeverHoldsUpTheNextSender)
{
    auto log = DiagnosticsLog::memory();
    runtime::Runtime rt{2};
    ip::udp::socket socket(rt.executor(), ip::udp::endpoint(ip::make_address_v4("127.0.0.1"), 0));
    socket.non_blocking(true);
    const auto port = socket.local_endpoint().port();
    SsdpIdentity identity{"uuid:5f2b1c3e-8a7d-4e21-9b6f-0c1d2e3f4a5b", "1765859259", ip::make_address_v4("127.0.0.1"),
                          8200};
    auto responder = std::make_shared<SsdpResponder>(
        SsdpResponder{identity, {lan_entry("127.0.0.1", "255.0.0.0")}, std::move(socket), *log});
    auto [stop, shutdown] = runtime::make_watch<bool>(false);
    auto listener = runtime::spawn(rt.executor(), run_ssdp_search_listener(responder, shutdown), "listener");

    const Phone slow("127.0.0.2"), quick("127.0.0.3");
    slow.search(port, "ST: ssdp:all");  // nine targets, 50 ms each
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    quick.search(port, "ST: urn:schemas-upnp-org:device:MediaRenderer:1");
    EXPECT_GE(quick.received(150), 1) << "the second phone waited for the first one's answer";
    const int slow_so_far = slow.received(0);
    EXPECT_LT(slow_so_far, 18) << "the first answer was already over";
    EXPECT_EQ(slow_so_far + slow.received(2000), 18);

    stop.send(true);
    auto ended = std::async(std::launch::async, [&] {
        while (!listener.is_finished())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    EXPECT_EQ(ended.wait_for(std::chrono::seconds(2)), std::future_status::ready);
}

TEST(SearchRateLimiter, SpoofedSendersCannotGrowTheTable)
{
    using namespace std::chrono_literals;
    SearchRateLimiter limiter;
    auto now = Clock::now();
    const auto sender = [](std::uint32_t n) { return ip::address_v4(0x0A000000u + n); };
    for (std::uint32_t n = 0; n < max_tracked_senders; ++n)
        ASSERT_TRUE(limiter.admit(sender(n), now));
    // Past the bound, new senders share one bucket with its one burst.
    int shared = 0;
    for (std::uint32_t n = 0; n < 100; ++n)
        shared += limiter.admit(sender(5000 + n), now) ? 1 : 0;
    EXPECT_EQ(shared, static_cast<int>(search_burst));
    EXPECT_EQ(limiter.tracked_senders(), max_tracked_senders);
    // Once the tracked ones have their share back, their places are free.
    now += 1s;
    EXPECT_TRUE(limiter.admit(sender(9000), now));
    EXPECT_EQ(limiter.tracked_senders(), 1u);
}

}  // namespace
}  // namespace mirava::dlna
