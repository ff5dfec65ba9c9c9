/*
 * Opens real sockets on the loopback address and reads their flags, options and errors back from
 * the kernel, so the results do not rest on what the wrappers report about themselves. No
 * io_context here is ever run: connects are synchronous and accept_socket takes only what is
 * already queued. Failures are compared by their errno value.
 */
#include "platform/sockets.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cerrno>

namespace mirava::platform {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

// Close-on-exec belongs to the descriptor (F_GETFD) and non-blocking to the open file (F_GETFL),
// so each needs its own query.
bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool non_blocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

int socket_option(int fd, int name)
{
    // If getsockopt fails, -1 remains, which equals neither the 0 nor the 1 that the tests expect.
    int value = -1;
    socklen_t length = sizeof value;
    ::getsockopt(fd, SOL_SOCKET, name, &value, &length);
    return value;
}

// Port 0 lets the kernel pick a free port; tests read the real one from local_endpoint().
const tcp::endpoint ANY_LOOPBACK_PORT{asio::ip::make_address_v4("127.0.0.1"), 0};

TEST(Sockets, EveryOpenerGivesACloseOnExecNonBlockingSocket)
{
    asio::io_context io;
    auto listener = open_tcp_listener(io.get_executor(), ANY_LOOPBACK_PORT);
    ASSERT_TRUE(listener) << listener.error().message();
    auto client = open_tcp_socket(io.get_executor(), tcp::v4());
    ASSERT_TRUE(client) << client.error().message();
    // The kernel completes the handshake from the listen queue, so this returns before anyone
    // accepts and leaves one connection for accept_socket.
    client->connect(listener->local_endpoint());
    auto accepted = accept_socket(*listener);
    ASSERT_TRUE(accepted) << accepted.error().message();
    auto v6_client = open_tcp_socket(io.get_executor(), tcp::v6());
    ASSERT_TRUE(v6_client) << v6_client.error().message();
    auto datagrams = open_udp_socket(io.get_executor(), udp::v4());
    ASSERT_TRUE(datagrams) << datagrams.error().message();

    struct Case {
        const char* name;
        int fd;
    };
    const Case cases[] = {
        {"listener", listener->native_handle()},   {"client", client->native_handle()},
        {"accepted", accepted->socket.native_handle()}, {"IPv6 client", v6_client->native_handle()},
        {"udp", datagrams->native_handle()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(close_on_exec(c.fd));
        EXPECT_TRUE(non_blocking(c.fd));
    }
    // An unbound socket already reports an endpoint of its own family, which shows the protocol it
    // was opened with.
    EXPECT_EQ(v6_client->local_endpoint().protocol(), tcp::v6());
    EXPECT_EQ(datagrams->local_endpoint().protocol(), udp::v4());

    // A bare descriptor is left for its library to set up: only close-on-exec.
    const int bare = open_socket_descriptor(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(bare, 0);
    EXPECT_TRUE(close_on_exec(bare));
    EXPECT_FALSE(non_blocking(bare));
    ::close(bare);
}

TEST(Sockets, AcceptTakesOnlyWhatIsQueuedAndNamesThePeer)
{
    asio::io_context io;
    auto listener = open_tcp_listener(io.get_executor(), ANY_LOOPBACK_PORT);
    ASSERT_TRUE(listener);
    // Nothing has connected yet, so a non-blocking accept gives EAGAIN at once instead of waiting.
    auto none = accept_socket(*listener);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().value(), EAGAIN);

    tcp::socket client(io);
    client.connect(listener->local_endpoint());
    auto accepted = accept_socket(*listener);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->peer, client.local_endpoint());
    EXPECT_EQ(accepted->socket.remote_endpoint(), client.local_endpoint());
}

TEST(Sockets, ListenersBindWhereAskedAndReportTheErrno)
{
    asio::io_context io;
    auto picked = open_tcp_listener(io.get_executor(), ANY_LOOPBACK_PORT);
    ASSERT_TRUE(picked);
    EXPECT_NE(picked->local_endpoint().port(), 0);
    EXPECT_EQ(socket_option(picked->native_handle(), SO_REUSEADDR), 0);

    // On Linux SO_REUSEADDR does not let a second socket bind a port that another is listening on,
    // so this fails while picked is open.
    auto taken = open_tcp_listener(io.get_executor(), picked->local_endpoint(), {.reuse_address = true});
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().value(), EADDRINUSE);

    auto reusing = open_tcp_listener(io.get_executor(), ANY_LOOPBACK_PORT, {.reuse_address = true, .backlog = 128});
    ASSERT_TRUE(reusing);
    EXPECT_EQ(socket_option(reusing->native_handle(), SO_REUSEADDR), 1);
    // SO_ACCEPTCONN reads 1 only after listen(), so the opener has both bound the socket and
    // started listening.
    EXPECT_EQ(socket_option(reusing->native_handle(), SO_ACCEPTCONN), 1);
}

}  // namespace
}  // namespace mirava::platform
