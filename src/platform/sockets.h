#pragma once
// Every socket of the program is opened here, close-on-exec from the start
// (socket(2) and accept4(2) with SOCK_CLOEXEC), so that a child process
// (ffmpeg, curl) started by another thread at the same moment never
// inherits a listener, a connection or the SSDP port. The sockets are
// non-blocking too; the error of a failed step is its errno.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/result.hpp>

namespace mirava::platform {

// A bare descriptor, for a library that takes one of its own (curl's
// open-socket callback): socket(2) with SOCK_CLOEXEC added to `type`, and
// nothing else; -1 with errno set when it fails.
int open_socket_descriptor(int family, int type, int protocol);

// A TCP socket of the protocol's family, to connect with.
boost::system::result<boost::asio::ip::tcp::socket> open_tcp_socket(boost::asio::any_io_executor executor,
                                                                     boost::asio::ip::tcp protocol);

// A UDP socket of the protocol's family, for the caller to set up and bind.
boost::system::result<boost::asio::ip::udp::socket> open_udp_socket(boost::asio::any_io_executor executor,
                                                                    boost::asio::ip::udp protocol);

struct ListenOptions {
    // SO_REUSEADDR: a restart binds the port again while the connections of
    // the last run are in TIME_WAIT.
    bool reuse_address = false;
    int backlog = boost::asio::socket_base::max_listen_connections;
};

// A TCP listener bound to `endpoint` (port 0: one the system picks).
boost::system::result<boost::asio::ip::tcp::acceptor> open_tcp_listener(boost::asio::any_io_executor executor,
                                                                        const boost::asio::ip::tcp::endpoint& endpoint,
                                                                        ListenOptions options = {});

struct AcceptedSocket {
    boost::asio::ip::tcp::socket socket;
    boost::asio::ip::tcp::endpoint peer;
};

// One connection taken from the listener's queue without waiting (the
// listener is non-blocking): EAGAIN when none is queued, and the other
// errors accept(2) gives.
boost::system::result<AcceptedSocket> accept_socket(boost::asio::ip::tcp::acceptor& listener);

// Sets SIGPIPE aside for the whole process: a write to a connection or pipe
// whose peer has gone then fails with EPIPE, which the writer handles,
// instead of ending the program. The sockets' own writes pass MSG_NOSIGNAL,
// but a kernel copy (sendfile) and a write to a pipe take no such flag.
// Child processes get the default back as they start (platform/process.cpp).
void ignore_broken_pipe_signal();

}  // namespace mirava::platform
