#pragma once
// The loopback HTTP server of one stream session: the playlist and the
// segments of its folder, one request per connection, until its stop
// signal fires. Its accept loop, limits and request read are those of every
// loopback server (this one, the local file server and the remote media
// proxy).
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

// What one loopback session server lets a client hold. Any local process
// can connect to its port, so it serves at most 16 connections at once
// (further ones are closed as they are accepted); a client that sends
// nothing is dropped at the read limit, and one that stops taking its
// reply at the write limit, which bounds each piece of a reply: at most
// WRITE_PIECE_BYTES, or a wait until the peer takes more of a file.
inline constexpr std::size_t LOOPBACK_MAX_CONNECTIONS = 16;
inline constexpr std::chrono::seconds LOOPBACK_REQUEST_READ_TIMEOUT{20};
inline constexpr std::chrono::seconds LOOPBACK_WRITE_TIMEOUT{60};
inline constexpr std::size_t LOOPBACK_WRITE_PIECE_BYTES = 64 * 1024;

struct LoopbackLimits {
    std::size_t max_connections = LOOPBACK_MAX_CONNECTIONS;
    std::chrono::steady_clock::duration read_timeout = LOOPBACK_REQUEST_READ_TIMEOUT;
    std::chrono::steady_clock::duration write_timeout = LOOPBACK_WRITE_TIMEOUT;
};

// The accept loop of a loopback server: until the stop signal (sent, or its
// sender dropped), every connection runs `handle` as a task of `tasks`
// named `name`, holding one of the server's connection slots until it
// ends. The listener closes when the loop ends; connections may outlive it.
using ConnectionHandler = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;
boost::asio::awaitable<void> accept_until_stopped(boost::asio::ip::tcp::acceptor acceptor, StopReceiver stop,
                                                  std::shared_ptr<runtime::TaskGroup> tasks, ConnectionHandler handle,
                                                  std::string name, std::size_t max_connections);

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

// What a request asks of the server (the file still has to be read). It
// serves only the names ffmpeg writes, at the root: /stream.m3u8 and
// /segment_{digits}.ts (a query is ignored, and so is an http:// scheme and
// authority in front).
HlsReply route_hls_request(std::string_view request);
bool is_served_hls_name(std::string_view name);

// The head of every reply of this server.
std::string hls_response_head(std::string_view status, std::string_view content_type, std::size_t length);

// One request on one connection, then the connection is closed.
boost::asio::awaitable<void> handle_hls_request(boost::asio::ip::tcp::socket socket, std::filesystem::path folder,
                                                LoopbackLimits limits = {});

// The accept loop; connections run in `tasks` and may outlive the loop.
// `requested` (when given) is set once the server has taken a request.
boost::asio::awaitable<void> serve_hls_session(boost::asio::ip::tcp::acceptor acceptor, std::filesystem::path folder,
                                               StopReceiver stop, std::shared_ptr<runtime::TaskGroup> tasks,
                                               LoopbackLimits limits = {},
                                               std::shared_ptr<std::atomic<bool>> requested = nullptr);

// One read of at most `max_bytes`, bounded by `timeout`; empty when the
// peer closed, failed or sent nothing in time.
boost::asio::awaitable<std::string> read_request_once(boost::asio::ip::tcp::socket& socket, std::size_t max_bytes,
                                                      std::chrono::steady_clock::duration timeout);

// Writes all of `bytes`, each piece of LOOPBACK_WRITE_PIECE_BYTES within
// `piece_timeout`; false when a write failed or timed out (the connection
// is reset then).
boost::asio::awaitable<bool> write_all_within(boost::asio::ip::tcp::socket& socket, std::string_view bytes,
                                              std::chrono::steady_clock::duration piece_timeout);

}  // namespace mirava
