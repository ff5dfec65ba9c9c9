/*
 * Makes TCP and UDP sockets, listeners and accepted connections for Asio, with close-on-exec and
 * non-blocking mode requested in the creating system call itself. No moment exists in which
 * another thread could fork and exec a child that inherits the descriptor. Each path holds the raw
 * descriptor in a scoped owner until an Asio object has taken it over. Failures come back as the
 * errno of the step that failed.
 */
#include "platform/sockets.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace mirava::platform {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

// Call straight after the failing call. In a return statement the error is captured before the
// local Descriptor closes, so that close cannot overwrite errno.
boost::system::error_code last_error() { return {errno, boost::system::system_category()}; }

// Closes the descriptor unless released: every failed step leaves nothing open.
struct Descriptor {
    int fd = -1;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    int release()
    {
        const int taken = fd;
        fd = -1;
        return taken;
    }
};

// The descriptor handed to an Asio socket or acceptor of its protocol.
template <class Socket, class Protocol>
boost::system::result<Socket> adopt(asio::any_io_executor executor, const Protocol& protocol, Descriptor& fd)
{
    Socket socket(executor);
    boost::system::error_code ec;
    socket.assign(protocol, fd.fd, ec);
    if (ec)
        return ec;
    // Only after a successful assign does the Asio object own the descriptor. Releasing earlier
    // would leak it on error; not releasing would close it twice.
    fd.release();
    return socket;
}

template <class Socket, class Protocol>
boost::system::result<Socket> open_socket(asio::any_io_executor executor, const Protocol& protocol)
{
    Descriptor fd{open_socket_descriptor(protocol.family(), protocol.type() | SOCK_NONBLOCK, protocol.protocol())};
    if (fd.fd < 0)
        return last_error();
    return adopt<Socket>(std::move(executor), protocol, fd);
}

}  // namespace

int open_socket_descriptor(int family, int type, int protocol) { return ::socket(family, type | SOCK_CLOEXEC, protocol); }

boost::system::result<tcp::socket> open_tcp_socket(asio::any_io_executor executor, tcp protocol)
{
    return open_socket<tcp::socket>(std::move(executor), protocol);
}

boost::system::result<udp::socket> open_udp_socket(asio::any_io_executor executor, udp protocol)
{
    return open_socket<udp::socket>(std::move(executor), protocol);
}

boost::system::result<tcp::acceptor> open_tcp_listener(asio::any_io_executor executor, const tcp::endpoint& endpoint,
                                                       ListenOptions options)
{
    const auto protocol = endpoint.protocol();
    Descriptor fd{open_socket_descriptor(protocol.family(), protocol.type() | SOCK_NONBLOCK, protocol.protocol())};
    if (fd.fd < 0)
        return last_error();
    const int on = 1;
    // Must precede bind, which is where the option is consulted.
    if (options.reuse_address && ::setsockopt(fd.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return last_error();
    // The || stops at the first failure, so errno belongs to the call that failed.
    if (::bind(fd.fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0 ||
        ::listen(fd.fd, options.backlog) != 0)
        return last_error();
    return adopt<tcp::acceptor>(std::move(executor), protocol, fd);
}

boost::system::result<AcceptedSocket> accept_socket(tcp::acceptor& listener)
{
    // Large enough for either family; accept4 shrinks length to the size used, 16 bytes for IPv4
    // or 28 for IPv6.
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    Descriptor fd{::accept4(listener.native_handle(), reinterpret_cast<sockaddr*>(&address), &length,
                            SOCK_CLOEXEC | SOCK_NONBLOCK)};
    if (fd.fd < 0)
        return last_error();
    tcp::endpoint peer;
    peer.resize(length);
    // Copies the address family too, which peer.protocol() reads below.
    std::memcpy(peer.data(), &address, length);
    auto socket = adopt<tcp::socket>(listener.get_executor(), peer.protocol(), fd);
    if (!socket)
        return socket.error();
    return AcceptedSocket{std::move(*socket), peer};
}

// Affects the whole process: writing to a closed connection then fails with EPIPE instead of
// ending the program.
void ignore_broken_pipe_signal()
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace mirava::platform
