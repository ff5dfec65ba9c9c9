#pragma once
// The loopback HTTP server of one stream session: the playlist and the
// segments of its folder, one request per connection, until its stop
// signal fires. `accept_or_stop` is the accept step of every loopback
// server (this one, the local file server and the remote media proxy).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/oneshot.h"
#include "base/result.h"
#include "runtime/task_group.h"

namespace mirava {

// The stop signal of a loopback session: sent, or its sender dropped.
using StopSender = runtime::OneshotSender<bool>;
using StopReceiver = runtime::OneshotReceiver<bool>;

inline constexpr std::size_t HLS_REQUEST_READ_BYTES = 4096;
// A client that connects and sends nothing does not hold its task forever.
inline constexpr std::chrono::seconds LOOPBACK_REQUEST_READ_TIMEOUT{20};

enum class AcceptKind { stopped, accepted, failed };

struct AcceptOutcome {
    AcceptKind kind = AcceptKind::stopped;
    std::optional<boost::asio::ip::tcp::socket> socket;
    boost::system::error_code error;
};

// Whichever comes first: the stop signal or the next connection.
boost::asio::awaitable<AcceptOutcome> accept_or_stop(StopReceiver& stop, boost::asio::ip::tcp::acceptor& acceptor);

// The accept loop of a loopback server: until the stop signal, every
// connection runs `handle` as a task of `tasks` named `name`; a failed
// accept is passed over. Connections may outlive the loop.
using ConnectionHandler = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;
boost::asio::awaitable<void> accept_until_stopped(boost::asio::ip::tcp::acceptor acceptor, StopReceiver stop,
                                                  std::shared_ptr<runtime::TaskGroup> tasks, ConnectionHandler handle,
                                                  std::string name);

// A 127.0.0.1 listener on a port the system picks; its port.
struct LoopbackListener {
    boost::asio::ip::tcp::acceptor acceptor;
    std::uint16_t port = 0;
};
Result<LoopbackListener> bind_loopback_listener(boost::asio::any_io_executor executor);

// The first line of a request split at white space: the method (empty when
// none) and the target ("/" when none).
struct RequestLine {
    std::string method;
    std::string target;
};
RequestLine parse_request_line(std::string_view request);

struct HlsReply {
    enum Kind { options, method_not_allowed, not_found, file } kind = not_found;
    std::string name;        // for `file`: the file of the folder to send
    bool head_only = false;  // HEAD
};

// What a request asks of the server (the file still has to be read).
HlsReply route_hls_request(std::string_view request);
bool is_served_hls_name(std::string_view name);

// The head of every reply of this server.
std::string hls_response_head(std::string_view status, std::string_view content_type, std::size_t length);

// One request on one connection, then the connection is closed.
boost::asio::awaitable<void> handle_hls_request(boost::asio::ip::tcp::socket socket, std::filesystem::path folder);

// The accept loop; connections run in `tasks` and may outlive the loop.
// `requested` (when given) is set once the server has taken a request.
boost::asio::awaitable<void> serve_hls_session(boost::asio::ip::tcp::acceptor acceptor, std::filesystem::path folder,
                                               StopReceiver stop, std::shared_ptr<runtime::TaskGroup> tasks,
                                               std::shared_ptr<std::atomic<bool>> requested = nullptr);

// One read of at most `max_bytes`, bounded by the read time limit; empty
// when the peer closed, failed or sent nothing in time.
boost::asio::awaitable<std::string> read_request_once(boost::asio::ip::tcp::socket& socket, std::size_t max_bytes);

}  // namespace mirava
