#pragma once
// The loopback HTTP server of one stream session: the playlist and the
// segments of its folder, one request per connection, until its stop
// signal fires. Its listener, limits, accept policy and request read are
// those of every loopback session server (loopback_http/session_server.h).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "loopback_http/session_server.h"
#include "runtime/task_group.h"

namespace mirava::transmux {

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

// The head of every reply of this server.
std::string hls_response_head(std::string_view status, std::string_view content_type, std::size_t length);

// Serves the folder until the stop signal; connections run in `tasks` and
// may outlive the loop.
// `requested` (when given) is set once the server has taken a request.
boost::asio::awaitable<void> serve_hls_session(boost::asio::ip::tcp::acceptor acceptor, std::filesystem::path folder,
                                               loopback_http::StopReceiver stop,
                                               std::shared_ptr<runtime::TaskGroup> tasks,
                                               loopback_http::LoopbackLimits limits = {},
                                               std::shared_ptr<std::atomic<bool>> requested = nullptr);

}  // namespace mirava::transmux
