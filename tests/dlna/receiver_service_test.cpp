#include "dlna/receiver_service.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <chrono>

#include "dlna/ssdp_bench.h"
#include "runtime/task_group.h"
#include "support/temp_home.h"
#include "upnp/text_helpers.h"

namespace mirava::dlna {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

const auto LOOPBACK = asio::ip::make_address_v4("127.0.0.1");

std::size_t lines_with(const runtime::DiagnosticsLog& log, std::string_view part)
{
    std::size_t found = 0;
    for (const auto& line : log.lines())
        found += line.find(part) != std::string::npos ? 1 : 0;
    return found;
}

// A receiver run on the test's own thread, on the clock the test moves.
// Its HTTP server listens on loopback; its SSDP responder runs on a socket
// in memory (the multicast socket needs a LAN, see tests/dlna_net).
struct TestReceiver {
    testing::TempHome home;
    testing::SsdpBench ssdp;  // the io_context, the clock, the log and the responder
    std::shared_ptr<runtime::TaskGroup> tasks = std::make_shared<runtime::TaskGroup>();
    std::shared_ptr<ReceiverHandle> handle;
    std::uint16_t port = 0;

    TestReceiver()
    {
        auto renderer = upnp::make_shared_renderer_state(executor(), upnp::initial_renderer_state("Box", "uuid:x"));
        handle = std::make_shared<ReceiverHandle>(executor(), renderer, tasks, *ssdp.log, ssdp.responder->sources);
    }

    asio::any_io_executor executor() { return ssdp.io.get_executor(); }

    void serve_http()
    {
        tcp::acceptor acceptor(ssdp.io, tcp::endpoint(LOOPBACK, 0));
        port = acceptor.local_endpoint().port();
        handle->serve_http(std::move(acceptor), nullptr);
        ssdp.settle();
    }

    runtime::TaskHandle stop()
    {
        auto stopping = runtime::spawn(executor(), handle->stop(), "receiver stop");
        ssdp.settle();
        return stopping;
    }

    // Runs the receiver until `done()` holds, for two seconds at most: the
    // peers on loopback are real sockets.
    template <class Done>
    bool run_until(Done done)
    {
        const auto end = std::chrono::steady_clock::now() + 2s;
        for (int step = 0; step < 10000 && !done() && std::chrono::steady_clock::now() < end; ++step)
            ssdp.io.run_one_for(10ms);
        return done();
    }
};

// A callback listener whose accept queue is full: a connect to it hangs,
// so the NOTIFY sent to it stays in flight (until its 3 s connect limit).
struct StuckListener {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    tcp::socket filler{io};
    std::uint16_t port = 0;

    StuckListener()
    {
        acceptor.open(tcp::v4());
        acceptor.bind(tcp::endpoint(LOOPBACK, 0));
        acceptor.listen(0);
        port = acceptor.local_endpoint().port();
        filler.connect(tcp::endpoint(LOOPBACK, port));
    }
};

tcp::socket connect_to(asio::io_context& io, std::uint16_t port)
{
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(LOOPBACK, port));
    timeval timeout{5, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return socket;
}

// Reads until the peer closes; false when it did not close within the
// socket's receive limit.
bool closed_by_peer(tcp::socket& socket)
{
    char buffer[4096];
    for (;;) {
        boost::system::error_code ec;
        socket.read_some(asio::buffer(buffer), ec);
        if (ec == asio::error::eof)
            return true;
        if (ec)
            return false;
    }
}

// Takes what has arrived without waiting for more; true once the peer has
// closed.
bool read_to_close_now(tcp::socket& socket, std::string& received)
{
    socket.non_blocking(true);
    char buffer[4096];
    for (;;) {
        boost::system::error_code ec;
        const auto n = socket.read_some(asio::buffer(buffer), ec);
        if (ec == asio::error::eof)
            return true;
        if (ec)
            return false;
        received.append(buffer, n);
    }
}

TEST(ReceiverHandle, StopEndsTheConnectionsAndNotifiesInFlight)
{
    TestReceiver r;
    r.serve_http();
    StuckListener callback;
    asio::io_context io;

    // A SUBSCRIBE whose NOTIFY cannot connect.
    auto subscriber = connect_to(io, r.port);
    asio::write(subscriber, asio::buffer("SUBSCRIBE /AVTransport/event HTTP/1.1\r\nCALLBACK: <http://127.0.0.1:" +
                                         std::to_string(callback.port) + "/cb>\r\nNT: upnp:event\r\n\r\n"));
    std::string reply;
    ASSERT_TRUE(r.run_until([&] { return read_to_close_now(subscriber, reply); }));
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    // The subscriber's connection task ends just after its socket closes:
    // counted with it, three tasks could run before the next is accepted.
    ASSERT_TRUE(r.run_until([&] { return r.tasks->running() == 2; })) << r.tasks->running();
    // A connection that has sent half a request.
    auto half = connect_to(io, r.port);
    asio::write(half, asio::buffer(std::string("GET /description.xml HTTP/1.1\r\n")));
    // The server, the half connection and the NOTIFY.
    ASSERT_TRUE(r.run_until([&] { return r.tasks->running() == 3; })) << r.tasks->running();

    const auto stopping = r.stop();
    r.ssdp.advance(150ms);
    // Neither the 3 s connect nor the 6 s read limit has to run out.
    ASSERT_TRUE(r.run_until([&] { return stopping.is_finished(); }));
    EXPECT_EQ(r.tasks->running(), 0u);
    EXPECT_EQ(lines_with(*r.ssdp.log, "DLNA receiver stop left tasks running"), 0u);
    EXPECT_TRUE(closed_by_peer(half));
    boost::system::error_code ec;
    tcp::socket late(io);
    late.connect(tcp::endpoint(LOOPBACK, r.port), ec);
    EXPECT_EQ(ec, asio::error::connection_refused);
    // A second stop has nothing left to do, and no grace to wait.
    EXPECT_TRUE(r.stop().is_finished());
}

TEST(ReceiverHandle, DroppingTheHandleAbortsItsTasks)
{
    TestReceiver r;
    r.serve_http();
    asio::io_context io;
    auto half = connect_to(io, r.port);
    asio::write(half, asio::buffer(std::string("GET / HTTP/1.1\r\n")));
    ASSERT_TRUE(r.run_until([&] { return r.tasks->running() == 2; }));
    r.handle.reset();
    EXPECT_TRUE(r.run_until([&] { return r.tasks->running() == 0; }));
    EXPECT_TRUE(closed_by_peer(half));
}

TEST(ReceiverHandle, AStopLetsTheByebyesOutInItsGraceThenEndsEveryTask)
{
    struct Case {
        const char* name;
        std::chrono::milliseconds stop_at;
        std::size_t alive;
        std::size_t byebyes;
        std::size_t running_in_grace;
    };
    const Case cases[] = {
        // The announcer is still in the waits of its start, which a stop
        // does not cut short: the abort at the end of the grace ends it
        // without a word.
        {"stop before the third alive round", 2000ms, 18, 0, 1},
        // The byebyes go out at once, and both tasks have ended before the
        // grace is over.
        {"stop after the third alive round", 5000ms, 27, 9, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestReceiver r;
        r.handle->serve_ssdp(r.ssdp.responder);
        r.ssdp.settle();
        r.ssdp.run_for(c.stop_at);
        const auto stopping = r.stop();
        r.ssdp.advance(149ms);
        EXPECT_FALSE(stopping.is_finished());
        EXPECT_EQ(r.tasks->running(), c.running_in_grace);
        r.ssdp.advance(1ms);
        EXPECT_TRUE(stopping.is_finished());
        EXPECT_EQ(r.tasks->running(), 0u);
        EXPECT_EQ(r.ssdp.clock.pending(), 0u);
        EXPECT_EQ(lines_with(*r.ssdp.log, "DLNA receiver stop left tasks running"), 0u);

        r.ssdp.run_for(10s);  // nothing more goes out
        std::size_t alive = 0, byebyes = 0;
        for (const auto& sent : r.ssdp.sends()) {
            const auto nts = upnp::find_header(sent.bytes, "NTS").value_or("");
            alive += nts == "ssdp:alive" ? 1 : 0;
            if (nts == "ssdp:byebye") {
                ++byebyes;
                EXPECT_EQ(r.ssdp.since_start(sent.at), c.stop_at);
            }
        }
        EXPECT_EQ(alive, c.alive);
        EXPECT_EQ(byebyes, c.byebyes);
    }
}

// A task that an abort does not reach, for `wait` on `clock`.
asio::awaitable<void> ignore_aborts_for(runtime::Clock& clock, runtime::Clock::duration wait)
{
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    co_await clock.sleep_for(wait);
}

TEST(ReceiverHandle, AStopGivesUpOnATaskTwoSecondsAfterItsAbort)
{
    TestReceiver r;
    r.tasks->spawn(r.executor(), ignore_aborts_for(r.ssdp.clock, 3s), "deaf task");
    r.ssdp.settle();
    const auto stopping = r.stop();
    r.ssdp.advance(150ms);  // the grace, then the abort
    r.ssdp.advance(1999ms);
    EXPECT_FALSE(stopping.is_finished());
    r.ssdp.advance(1ms);
    EXPECT_TRUE(stopping.is_finished());
    EXPECT_EQ(lines_with(*r.ssdp.log, "DLNA receiver stop left tasks running count=1"), 1u);
    r.ssdp.advance(1s);
    EXPECT_EQ(r.tasks->running(), 0u);
}

}  // namespace
}  // namespace mirava::dlna
