// What any local process can hold of a loopback session server (the HLS
// server of a stream session, the local file server, the remote media
// proxy): a bounded number of connections, a bounded wait for a request and
// for the peer to take each piece of its reply, and a clean end wherever a
// read or a write fails. The time limits are met on a clock the test moves,
// with the connection code on an in-memory stream; the accept cap and the
// reset a peer sees take real sockets. How the accept loop holds up when
// descriptors run out is the same for every server (tests/loopback_http).
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "local_media/local_media_servers.h"
#include "local_media/media_connections.h"
#include "runtime/task.h"
#include "support/fixture_server.h"
#include "support/loopback_client.h"
#include "support/manual_clock.h"
#include "support/session_streams.h"
#include "support/temp_home.h"
#include "transmux/hls_connection.h"
#include "transmux/hls_server.h"

namespace mirava::local_media {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;
using loopback_http::LOOPBACK_MAX_CONNECTIONS;
using loopback_http::LoopbackLimits;
using mirava::testing::connect_loopback;
using mirava::testing::http_exchange;
using mirava::testing::ManualClock;
using mirava::testing::read_to_close;
using mirava::testing::run_until;
using mirava::testing::StalledStream;
using mirava::testing::tcp_state;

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

// Larger than what the kernel's buffers take in on loopback.
constexpr std::size_t LARGE_BYTES = 16 * 1024 * 1024;
// Three pieces of a reply and some.
constexpr std::size_t MEDIUM_BYTES = 200 * 1000;
constexpr std::size_t SMALL_BYTES = 5000;
constexpr std::size_t STALLED_AFTER_BYTES = 1000;

// The files each server serves, by size: the HLS server's segments, the
// file server's clips, and the remote server's upstream routes.
std::string hls_request(std::size_t bytes)
{
    const char* segment = bytes == LARGE_BYTES ? "0" : bytes == MEDIUM_BYTES ? "1" : "2";
    return std::string("GET /segment_0000") + segment + ".ts HTTP/1.1\r\n\r\n";
}

std::string clip_name(std::size_t bytes) { return "clip" + std::to_string(bytes) + ".bin"; }

// A request each whole server answers at once, and the first words of its
// answer.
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

class LoopbackLimitsTest : public ::testing::TestWithParam<Kind> {
protected:
    static void SetUpTestSuite()
    {
        fixture_rt_ = new runtime::Runtime(1);
        boost::json::value routes = {{"routes",
                                      {{"/v/medium", {{"body", std::string(MEDIUM_BYTES, 'R')}}},
                                       {"/v/small", {{"body", std::string(SMALL_BYTES, 'r')}}},
                                       // An upstream that sends no head, and one that stops mid-body.
                                       {"/v/silent", {{"delay", 60}, {"body", "late"}}},
                                       {"/v/stalled",
                                        {{"body_size", SMALL_BYTES},
                                         {"pause", {{"after", STALLED_AFTER_BYTES}, {"seconds", 60}}}}}}}};
        upstream_ = new testing::FixtureServer(*fixture_rt_, routes);
    }
    static void TearDownTestSuite()
    {
        delete upstream_;
        delete fixture_rt_;
    }

    LoopbackLimitsTest()
    {
        std::ofstream(home_.path() / "stream.m3u8") << "#EXTM3U\n#EXTINF:2.0,\nsegment_00000.ts\n";
        std::ofstream(home_.path() / "segment_00000.ts") << std::string(LARGE_BYTES, 'G');
        std::ofstream(home_.path() / "segment_00001.ts") << std::string(MEDIUM_BYTES, 'g');
        std::ofstream(home_.path() / "segment_00002.ts") << std::string(SMALL_BYTES, 's');
        for (const auto bytes : {LARGE_BYTES, MEDIUM_BYTES, SMALL_BYTES})
            std::ofstream(home_.path() / clip_name(bytes)) << std::string(bytes, 'F');
    }
    ~LoopbackLimitsTest() override
    {
        stop_ = {};
        tasks_->abort_all();
        rt_.stop();
    }

    // A request each server answers in full, with a body of `bytes`.
    std::string request_for(std::size_t bytes) const
    {
        switch (GetParam()) {
        case Kind::hls:
            return hls_request(bytes);
        case Kind::file:
            return "GET /media/s1/clip.bin HTTP/1.1\r\n\r\n";
        case Kind::remote:
            return "GET /remote/s1/x HTTP/1.1\r\n\r\n";
        }
        return {};
    }

    LocalFileSource file_source(std::size_t bytes) const
    {
        return {"s1", home_.path() / clip_name(bytes), "video/mp4"};
    }
    RemoteMediaSource remote_source(std::size_t bytes) const
    {
        return {"s1", upstream_->url(bytes == MEDIUM_BYTES ? "/v/medium" : "/v/small"), "video/mp4", false};
    }

    // One connection of this kind's server on `stream`, its files of `bytes`.
    template <class Stream>
    asio::awaitable<void> connection(Stream stream, std::size_t bytes, LoopbackLimits limits) const
    {
        switch (GetParam()) {
        case Kind::hls:
            return transmux::serve_hls_connection(std::move(stream), home_.path(), limits);
        case Kind::file:
            return serve_local_file_connection(std::move(stream), file_source(bytes), limits);
        case Kind::remote:
            return serve_remote_media_connection(std::move(stream), remote_source(bytes), limits);
        }
        return {};
    }

    // The whole server on a real listener, served by the runtime.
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
            tasks_->spawn(rt_.executor(),
                          transmux::serve_hls_session(std::move(acceptor), home_.path(), std::move(receiver), tasks_,
                                                      limits));
            break;
        case Kind::file:
            tasks_->spawn(rt_.executor(), serve_local_file(std::move(acceptor), std::move(receiver),
                                                            file_source(LARGE_BYTES), tasks_, limits));
            break;
        case Kind::remote:
            tasks_->spawn(rt_.executor(), serve_remote_media(std::move(acceptor), std::move(receiver),
                                                              remote_source(SMALL_BYTES), tasks_, limits));
            break;
        }
    }

    // Whether the server answers its small request within a few tries: a
    // slot is given back a moment after the server closed its connection,
    // on the connection's own thread.
    bool answers() const
    {
        const auto asked = small_request(GetParam());
        for (int attempt = 0; attempt < 50; ++attempt)
            if (http_exchange(port_, asked.request).status_line == asked.status_line)
                return true;
        return false;
    }

    static runtime::Runtime* fixture_rt_;
    static testing::FixtureServer* upstream_;
    // Before everything that may hold its waits: the servers' tasks.
    ManualClock clock_;
    testing::TempHome home_;
    runtime::Runtime rt_{2};
    std::shared_ptr<runtime::TaskGroup> tasks_ = std::make_shared<runtime::TaskGroup>();
    loopback_http::StopSender stop_;
    std::uint16_t port_ = 0;

    // The in-memory cases run on the test's own thread.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
};
runtime::Runtime* LoopbackLimitsTest::fixture_rt_ = nullptr;
testing::FixtureServer* LoopbackLimitsTest::upstream_ = nullptr;

INSTANTIATE_TEST_SUITE_P(Servers, LoopbackLimitsTest, ::testing::Values(Kind::hls, Kind::file, Kind::remote),
                         [](const auto& info) { return std::string(name_of(info.param)); });

TEST_P(LoopbackLimitsTest, SixteenConnectionsAtOnceAndFurtherOnesAreClosed)
{
    EXPECT_EQ(LoopbackLimits{}.max_connections, 16u);
    // (On the test's clock, the idle ones never reach the time at which
    // they would give way.)
    start({.clock = &clock_});
    std::vector<int> idle;
    for (std::size_t i = 0; i < LOOPBACK_MAX_CONNECTIONS; ++i) {
        idle.push_back(connect_loopback(port_));
        ASSERT_GE(idle.back(), 0);
    }
    // Accepted in the order they came: this one finds every slot taken and
    // is closed without a reply, at once rather than at a time limit.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(http_exchange(port_, small_request(GetParam()).request).raw, "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    // The server reads the end of one request, closes that connection and
    // gives its slot back.
    ::shutdown(idle.front(), SHUT_WR);
    EXPECT_EQ(read_to_close(idle.front()), "");
    EXPECT_TRUE(answers());
    for (const int fd : idle)
        ::close(fd);
}

TEST_P(LoopbackLimitsTest, SixteenIdleConnectionsDoNotKeepThePlayerOut)
{
    EXPECT_EQ(LoopbackLimits{}.idle_give_way_after, 1s);
    start({.clock = &clock_});
    std::vector<int> idle;
    for (std::size_t i = 0; i < LOOPBACK_MAX_CONNECTIONS; ++i) {
        idle.push_back(connect_loopback(port_));
        ASSERT_GE(idle.back(), 0);
    }
    EXPECT_EQ(http_exchange(port_, small_request(GetParam()).request).raw, "");
    // Held a second with nothing sent, each gives its place to a request.
    clock_.advance(1s);
    const auto asked = small_request(GetParam());
    for (int request = 0; request < 8; ++request)
        EXPECT_EQ(http_exchange(port_, asked.request).status_line, asked.status_line) << "request " << request;
    for (const int fd : idle)
        ::close(fd);
}

TEST_P(LoopbackLimitsTest, AClientThatSendsNothingIsClosedAtTheReadLimit)
{
    EXPECT_EQ(LoopbackLimits{}.read_timeout, 20s);
    beast::test::stream server(io_);
    beast::test::stream peer(io_);
    server.connect(peer);
    auto session = runtime::spawn(io_.get_executor(), connection(std::move(server), SMALL_BYTES, {.clock = &clock_}));
    io_.poll();
    EXPECT_EQ(clock_.pending(), 1u);  // the read's limit

    clock_.advance(20s - 1ms);
    io_.poll();
    EXPECT_FALSE(session.is_finished());
    clock_.advance(1ms);
    io_.poll();
    EXPECT_TRUE(session.is_finished());
    const auto seen = testing::seen_by(peer, io_);
    EXPECT_TRUE(seen.closed);
    EXPECT_EQ(seen.bytes, "");
    EXPECT_EQ(clock_.pending(), 0u);
}

TEST_P(LoopbackLimitsTest, APeerThatStopsTakingAPieceIsCutAtTheWriteLimit)
{
    EXPECT_EQ(LoopbackLimits{}.write_timeout, 60s);
    // It takes a little of the head, then nothing.
    StalledStream stream(io_.get_executor(), request_for(MEDIUM_BYTES), 100);
    auto session = runtime::spawn(io_.get_executor(), connection(stream, MEDIUM_BYTES, {.clock = &clock_}));
    ASSERT_TRUE(run_until(io_, [&] { return stream.stalled(); }));
    EXPECT_EQ(stream.taken().substr(0, 9), "HTTP/1.1 ");

    // Every piece has the whole limit: a peer that is slow but takes each
    // one in time is never cut.
    clock_.advance(59s);
    stream.take(70'000);  // the head, the first piece of the body and some of the second
    ASSERT_TRUE(run_until(io_, [&] { return stream.stalled(); }));
    clock_.advance(59s);
    io_.poll();
    EXPECT_FALSE(session.is_finished());
    EXPECT_FALSE(stream.closed());

    clock_.advance(1s);
    ASSERT_TRUE(run_until(io_, [&] { return session.is_finished(); }));
    EXPECT_TRUE(stream.closed());
    EXPECT_EQ(stream.taken().size(), 70'100u);
    EXPECT_EQ(clock_.pending(), 0u);
}

TEST_P(LoopbackLimitsTest, AFailedReadOrWriteAtAnyStepEndsTheConnectionCleanly)
{
    // One whole request and reply, the writes cut into small steps.
    auto exchange = [&](beast::test::stream server) {
        beast::test::stream peer(io_);
        server.connect(peer);
        server.append(request_for(SMALL_BYTES));
        server.write_size(1024);
        auto session =
            runtime::spawn(io_.get_executor(), connection(std::move(server), SMALL_BYTES, {.clock = &clock_}));
        const bool ended = run_until(io_, [&] { return session.is_finished(); });
        auto seen = testing::seen_by(peer, io_);
        return std::pair{ended, seen};
    };
    const auto [whole_ended, whole] = exchange(beast::test::stream(io_));
    ASSERT_TRUE(whole_ended);
    ASSERT_TRUE(whole.closed);
    ASSERT_TRUE(whole.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << whole.bytes;
    ASSERT_TRUE(whole.bytes.ends_with(std::string(SMALL_BYTES, whole.bytes.back())));

    const auto descriptors = testing::open_descriptors();
    bool completed = false;
    for (std::size_t step = 0; step < 64 && !completed; ++step) {
        SCOPED_TRACE("failing step " + std::to_string(step));
        beast::test::fail_count fails(step);
        const auto [ended, seen] = exchange(beast::test::stream(io_, fails));
        ASSERT_TRUE(ended) << "the session hangs";
        EXPECT_TRUE(seen.closed);
        EXPECT_TRUE(whole.bytes.starts_with(seen.bytes)) << "what it sent is not a beginning of its reply";
        EXPECT_EQ(clock_.pending(), 0u) << "a time limit outlives its session";
        // (Fewer is no leak: the upstream's connections of the first
        // exchange may still be closing.)
        EXPECT_LE(testing::open_descriptors(), descriptors) << "a descriptor outlives its session";
        completed = seen.bytes == whole.bytes;
    }
    EXPECT_TRUE(completed) << "no step count let the exchange complete";
}

TEST_P(LoopbackLimitsTest, AnUpstreamThatStopsSendingEndsTheRelayAtItsReadLimit)
{
    if (GetParam() != Kind::remote)
        GTEST_SKIP() << "only the relay reads an upstream";
    EXPECT_EQ(REMOTE_MEDIA_READ_TIMEOUT, 30s);
    struct Case {
        const char* path;
        std::size_t body_bytes;  // what the page has of the body when the upstream stops
        bool head = true;
    };
    const Case cases[] = {{"/v/silent", 0, false}, {"/v/stalled", STALLED_AFTER_BYTES}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        beast::test::stream server(io_);
        beast::test::stream peer(io_);
        server.connect(peer);
        server.append("GET /remote/s1/x HTTP/1.1\r\n\r\n");
        const RemoteMediaSource source{"s1", upstream_->url(c.path), "video/mp4", false};
        auto session = runtime::spawn(io_.get_executor(),
                                      serve_remote_media_connection(std::move(server), source, {.clock = &clock_}));
        auto body_seen = [&] {
            const auto all = std::string(peer.str());
            const auto end = all.find("\r\n\r\n");
            return end == std::string::npos ? 0 : all.size() - end - 4;
        };
        // The relay waits for the upstream's head, or for the body's next piece.
        ASSERT_TRUE(run_until(io_, [&] {
            io_.poll();
            return clock_.pending() == 1 && body_seen() == c.body_bytes && (peer.str().empty() != c.head);
        }));
        clock_.advance(REMOTE_MEDIA_READ_TIMEOUT - 1ms);
        io_.poll();
        EXPECT_FALSE(session.is_finished());
        clock_.advance(1ms);
        ASSERT_TRUE(run_until(io_, [&] { return session.is_finished(); }));
        const auto seen = testing::seen_by(peer, io_);
        EXPECT_TRUE(seen.closed);
        if (c.head)
            EXPECT_TRUE(seen.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << seen.bytes;
        else
            EXPECT_EQ(seen.bytes, "");
        EXPECT_EQ(clock_.pending(), 0u);
    }
}

TEST_P(LoopbackLimitsTest, APeerThatStopsReadingSeesAResetAtTheWriteLimit)
{
    if (GetParam() == Kind::remote)
        GTEST_SKIP() << "its body comes from an upstream; its writes are the HLS server's";
    start({.clock = &clock_});
    const int stalled = connect_loopback(port_, {.receive_buffer = 4096});
    ASSERT_GE(stalled, 0);
    const std::string large = GetParam() == Kind::hls ? hls_request(LARGE_BYTES)
                                                      : "GET /media/s1/clip.bin HTTP/1.1\r\n\r\n";
    ::send(stalled, large.data(), large.size(), MSG_NOSIGNAL);
    // Once the head comes, the request is read and the reply under way.
    char first = 0;
    ASSERT_EQ(::recv(stalled, &first, 1, MSG_PEEK), 1);
    EXPECT_EQ(tcp_state(stalled), TCP_ESTABLISHED);

    // The limit passes on the server's clock while a piece waits for room.
    // A move that falls between two pieces passes nothing: the next does.
    bool ended = false;
    for (int attempt = 0; attempt < 10 && !ended; ++attempt) {
        clock_.advance(61s);
        ended = testing::wait_for_end(stalled, 500ms);
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(tcp_state(stalled), TCP_CLOSE) << "reset, its unsent reply thrown away";
    ::close(stalled);
}

// A program whose SIGPIPE is still the default (a tool without a toolkit
// that sets it aside) serves a large file to clients that hang up midway:
// the file server's kernel copy (sendfile) then writes to a connection its
// peer has closed.
TEST(LocalFileServer, AClientThatHangsUpMidTransferLeavesTheProgramServing)
{
    ASSERT_NE(::signal(SIGPIPE, SIG_DFL), SIG_ERR);
    runtime::Runtime rt(2);
    testing::TempHome home;
    std::ofstream(home.path() / "clip.bin") << std::string(LARGE_BYTES, 'F');
    auto tasks = std::make_shared<runtime::TaskGroup>();
    auto listener = loopback_http::bind_loopback_listener(rt.executor());
    ASSERT_TRUE(listener);
    auto [stop, receiver] = runtime::make_oneshot<bool>(rt.executor());
    tasks->spawn(rt.executor(), serve_local_file(std::move(listener->acceptor), std::move(receiver),
                                                 {"s1", home.path() / "clip.bin", "video/mp4"}, tasks, {}));

    const std::string whole = "GET /media/s1/clip.bin HTTP/1.1\r\n\r\n";
    for (int client = 0; client < 3; ++client) {
        SCOPED_TRACE("client " + std::to_string(client));
        const int fd = connect_loopback(listener->port, {.receive_buffer = 4096});
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, whole.data(), whole.size(), MSG_NOSIGNAL), static_cast<ssize_t>(whole.size()));
        char some[1024];
        ASSERT_GT(::recv(fd, some, sizeof some, 0), 0);
        // Its end first, then the close, whose unread rest resets the
        // connection while the server waits to send more.
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
    }
    const std::string range = "GET /media/s1/clip.bin HTTP/1.1\r\nRange: bytes=0-9\r\n\r\n";
    const auto reply = http_exchange(listener->port, range);
    EXPECT_EQ(reply.status_line, "HTTP/1.1 206 Partial Content");
    EXPECT_EQ(reply.body, "FFFFFFFFFF");
    stop = {};
    tasks->abort_all();
    rt.stop();
}

}  // namespace
}  // namespace mirava::local_media
