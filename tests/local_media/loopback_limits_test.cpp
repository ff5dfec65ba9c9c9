// What any local process can hold of a loopback session server (the HLS
// server of a stream session, the local file server, the remote media
// proxy): a bounded number of connections, a bounded wait for a request and
// for the peer to take its reply. How the accept loop holds up when
// descriptors run out is the same for every server (tests/loopback_http).
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "local_media/local_media_servers.h"
#include "support/fixture_server.h"
#include "support/loopback_client.h"
#include "support/temp_home.h"
#include "transmux/hls_server.h"

namespace mirava {
namespace {

using namespace std::chrono_literals;
using loopback_http::LOOPBACK_MAX_CONNECTIONS;
using loopback_http::LoopbackLimits;
using mirava::testing::connect_loopback;
using mirava::testing::http_exchange;
using mirava::testing::read_to_close;
using mirava::testing::tcp_state;
using mirava::testing::wait_while_established;

enum class Kind { hls, file, remote };

const char* name_of(Kind kind)
{
    switch (kind) {
    case Kind::hls:
        return "hls";
    case Kind::file:
        return "file";
    case Kind::remote:
        return "remote";
    }
    return "?";
}

// A request each server answers, and the first words of its answer.
struct Asked {
    std::string request;
    std::string status_line;
};

Asked small_request(Kind kind)
{
    switch (kind) {
    case Kind::hls:
        return {"GET /stream.m3u8 HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK"};
    case Kind::file:
        return {"GET /media/s1/clip.bin HTTP/1.1\r\nRange: bytes=0-9\r\n\r\n", "HTTP/1.1 206 Partial Content"};
    case Kind::remote:
        return {"OPTIONS /remote/s1/x HTTP/1.1\r\n\r\n", "HTTP/1.1 204 No Content"};
    }
    return {};
}

// Larger than what the kernel's buffers take in on loopback.
constexpr std::size_t large_bytes = 16 * 1024 * 1024;

// A connection that has sent `request` (nothing when empty) and reads nothing.
int idle_connection(std::uint16_t port, const std::string& request = "", int receive_buffer = 0)
{
    const int fd = connect_loopback(port, {.receive_buffer = receive_buffer});
    if (fd >= 0 && !request.empty())
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    return fd;
}

class LoopbackLimitsTest : public ::testing::TestWithParam<Kind> {
protected:
    LoopbackLimitsTest()
    {
        std::ofstream(home_.path() / "stream.m3u8") << "#EXTM3U\n#EXTINF:2.0,\nsegment_00000.ts\n";
        std::ofstream(home_.path() / "segment_00000.ts") << std::string(large_bytes, 'G');
        std::ofstream(home_.path() / "clip.bin") << std::string(large_bytes, 'F');
    }
    ~LoopbackLimitsTest() override
    {
        stop_ = {};
        tasks_->abort_all();
        rt_.stop();
    }

    void start(LoopbackLimits limits)
    {
        auto listener = loopback_http::bind_loopback_listener(rt_.executor());
        ASSERT_TRUE(listener);
        port_ = listener->port;
        auto [stop, receiver] = runtime::make_oneshot<bool>(rt_.executor());
        stop_ = std::move(stop);
        auto acceptor = std::move(listener->acceptor);
        switch (GetParam()) {
        case Kind::hls:
            server_ = tasks_->spawn(rt_.executor(),
                                    serve_hls_session(std::move(acceptor), home_.path(), std::move(receiver), tasks_,
                                                      limits));
            break;
        case Kind::file:
            server_ = tasks_->spawn(
                rt_.executor(), serve_local_file(std::move(acceptor), std::move(receiver),
                                                 {"s1", home_.path() / "clip.bin", "video/mp4"}, tasks_, limits));
            break;
        case Kind::remote:
            server_ = tasks_->spawn(rt_.executor(),
                                    serve_remote_media(std::move(acceptor), std::move(receiver),
                                                       {"s1", "http://127.0.0.1:9/x", "video/mp4"}, tasks_, limits));
            break;
        }
    }

    // Whether the server answers its small request within a few tries (a
    // slot given back is noticed by the server a moment later).
    bool answers()
    {
        const auto asked = small_request(GetParam());
        for (int attempt = 0; attempt < 50; ++attempt) {
            if (http_exchange(port_, asked.request).status_line == asked.status_line)
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    testing::TempHome home_;
    runtime::Runtime rt_{2};
    std::shared_ptr<runtime::TaskGroup> tasks_ = std::make_shared<runtime::TaskGroup>();
    loopback_http::StopSender stop_;
    runtime::TaskHandle server_;
    std::uint16_t port_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Servers, LoopbackLimitsTest, ::testing::Values(Kind::hls, Kind::file, Kind::remote),
                         [](const auto& info) { return std::string(name_of(info.param)); });

TEST_P(LoopbackLimitsTest, SixteenConnectionsAtOnceAndFurtherOnesAreClosed)
{
    EXPECT_EQ(LoopbackLimits{}.max_connections, 16u);
    start({});
    std::vector<int> idle;
    for (std::size_t i = 0; i < LOOPBACK_MAX_CONNECTIONS; ++i) {
        idle.push_back(idle_connection(port_));
        ASSERT_GE(idle.back(), 0);
    }
    // Accepted in the order they came: this one finds every slot taken and
    // is closed without a reply, at once rather than at a time limit.
    const auto asked = small_request(GetParam());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(http_exchange(port_, asked.request).raw, "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    ::close(idle.front());  // the server reads its end and gives its slot back
    idle.erase(idle.begin());
    EXPECT_TRUE(answers());
    for (const int fd : idle)
        ::close(fd);
}

TEST_P(LoopbackLimitsTest, AClientThatSendsNothingIsClosedAtTheReadLimit)
{
    EXPECT_EQ(LoopbackLimits{}.read_timeout, 20s);
    start({.read_timeout = 300ms});
    std::vector<int> idle;
    for (std::size_t i = 0; i < LOOPBACK_MAX_CONNECTIONS; ++i)
        idle.push_back(idle_connection(port_));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read_to_close(idle.front()), "");
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 250ms);
    EXPECT_LT(waited, 5s);
    // Their slots are free again.
    EXPECT_TRUE(answers());
    for (const int fd : idle)
        ::close(fd);
}

TEST_P(LoopbackLimitsTest, APeerThatStopsReadingIsResetAtTheWriteLimit)
{
    if (GetParam() == Kind::remote)
        GTEST_SKIP() << "its body comes from an upstream; its writes are the HLS server's";
    EXPECT_EQ(LoopbackLimits{}.write_timeout, 60s);
    start({.write_timeout = 300ms});
    const std::string large = GetParam() == Kind::hls ? "GET /segment_00000.ts HTTP/1.1\r\n\r\n"
                                                      : "GET /media/s1/clip.bin HTTP/1.1\r\n\r\n";
    const int stalled = idle_connection(port_, large, 4096);
    ASSERT_GE(stalled, 0);
    const auto waited = wait_while_established(stalled, 10s);
    EXPECT_EQ(tcp_state(stalled), TCP_CLOSE) << "reset, its unsent reply thrown away";
    EXPECT_GE(waited, 250ms);
    EXPECT_LT(waited, 8s);
    ::close(stalled);
}

}  // namespace
}  // namespace mirava
