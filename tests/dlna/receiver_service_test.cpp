#include "dlna/receiver_service.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <thread>

#include "runtime/runtime.h"
#include "runtime/task_group.h"
#include "support/temp_home.h"

namespace mirava::dlna {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

const auto loopback = asio::ip::make_address_v4("127.0.0.1");

// A receiver whose HTTP server listens on loopback (no SSDP: that needs a
// LAN, see tests/dlna_net).
struct LoopbackReceiver {
    testing::TempHome home;
    runtime::Runtime rt{2};
    std::unique_ptr<DiagnosticsLog> log = DiagnosticsLog::memory();
    std::shared_ptr<runtime::TaskGroup> tasks = std::make_shared<runtime::TaskGroup>();
    std::shared_ptr<ReceiverHandle> handle;
    std::uint16_t port = 0;

    LoopbackReceiver()
    {
        auto renderer = make_shared_renderer_state(rt.executor(), initial_renderer_state("Box", "uuid:x"));
        handle = std::make_shared<ReceiverHandle>(rt.executor(), renderer, tasks, *log);
        tcp::acceptor acceptor(rt.executor(), tcp::endpoint(loopback, 0));
        port = acceptor.local_endpoint().port();
        handle->serve_http(std::move(acceptor), nullptr);
    }

    bool wait_for_running(std::size_t count)
    {
        for (int i = 0; i < 200 && tasks->running() != count; ++i)
            std::this_thread::sleep_for(10ms);
        return tasks->running() == count;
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
        acceptor.bind(tcp::endpoint(loopback, 0));
        acceptor.listen(0);
        port = acceptor.local_endpoint().port();
        filler.connect(tcp::endpoint(loopback, port));
    }
};

tcp::socket connect_to(asio::io_context& io, std::uint16_t port)
{
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(loopback, port));
    timeval timeout{5, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return socket;
}

// Reads until the peer closes; false when it did not close within the
// socket's receive limit.
bool closed_by_peer(tcp::socket& socket, std::string* received = nullptr)
{
    char buffer[4096];
    for (;;) {
        boost::system::error_code ec;
        const auto n = socket.read_some(asio::buffer(buffer), ec);
        if (ec == asio::error::eof)
            return true;
        if (ec)
            return false;
        if (received)
            received->append(buffer, n);
    }
}

TEST(ReceiverHandle, StopEndsTheConnectionsAndNotifiesInFlight)
{
    LoopbackReceiver r;
    StuckListener callback;
    asio::io_context io;

    // A SUBSCRIBE whose NOTIFY cannot connect.
    auto subscriber = connect_to(io, r.port);
    asio::write(subscriber, asio::buffer("SUBSCRIBE /AVTransport/event HTTP/1.1\r\nCALLBACK: <http://127.0.0.1:" +
                                         std::to_string(callback.port) + "/cb>\r\nNT: upnp:event\r\n\r\n"));
    std::string reply;
    ASSERT_TRUE(closed_by_peer(subscriber, &reply));
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    // The subscriber's connection task ends just after its socket closes:
    // counted with it, three tasks could run before the next is accepted.
    ASSERT_TRUE(r.wait_for_running(2)) << r.tasks->running();
    // A connection that has sent half a request.
    auto half = connect_to(io, r.port);
    asio::write(half, asio::buffer(std::string("GET /description.xml HTTP/1.1\r\n")));
    // The server, the half connection and the NOTIFY.
    ASSERT_TRUE(r.wait_for_running(3)) << r.tasks->running();

    const auto start = std::chrono::steady_clock::now();
    asio::co_spawn(r.rt.executor(), r.handle->stop(), asio::use_future).get();
    const auto took = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(r.tasks->running(), 0u);
    EXPECT_LT(took, 2s);  // neither the 3 s connect nor the 6 s read limit ran out
    EXPECT_TRUE(closed_by_peer(half));
    boost::system::error_code ec;
    tcp::socket late(io);
    late.connect(tcp::endpoint(loopback, r.port), ec);
    EXPECT_EQ(ec, asio::error::connection_refused);
    // A second stop has nothing left to do.
    asio::co_spawn(r.rt.executor(), r.handle->stop(), asio::use_future).get();
}

TEST(ReceiverHandle, DroppingTheHandleAbortsItsTasks)
{
    LoopbackReceiver r;
    asio::io_context io;
    auto half = connect_to(io, r.port);
    asio::write(half, asio::buffer(std::string("GET / HTTP/1.1\r\n")));
    ASSERT_TRUE(r.wait_for_running(2));
    r.handle.reset();
    EXPECT_TRUE(r.wait_for_running(0));
    EXPECT_TRUE(closed_by_peer(half));
}

}  // namespace
}  // namespace mirava::dlna
