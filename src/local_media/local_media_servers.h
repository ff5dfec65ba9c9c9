#pragma once
// The loopback servers of local media sessions: one file of the disk with
// single byte ranges ("/media/{id}/{name}"), or a remote media URL relayed
// with a desktop browser's identity ("/remote/{id}/{name}"). One request
// per connection, at most LOOPBACK_MAX_CONNECTIONS at once, within the
// loopback read and write limits (loopback_http/session_server.h), a
// relay's upstream within REMOTE_MEDIA_READ_TIMEOUT; connections run in the owner's task group and finish a body they are
// sending after the session stopped.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http_client/http_client.h"
#include "loopback_http/session_server.h"
#include "runtime/task_group.h"

namespace mirava::local_media {

inline constexpr std::string_view PROXY_USER_AGENT =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 "
    "Safari/605.1.15";

// The relay's own limit on its upstream, on the loopback limits' clock: the
// head must come within it of the request, and then each piece of the body
// within it of the one before. A silent upstream then never holds the
// page's connection (and its own) until it closes.
inline constexpr std::chrono::seconds REMOTE_MEDIA_READ_TIMEOUT{30};

struct LocalFileSource {
    std::string id;
    std::filesystem::path path;
    std::string content_type;
};

struct RemoteMediaSource {
    std::string id;
    std::string url;
    std::string content_type;  // when the upstream names no usable type
    // The URL came from a phone: neither it nor a redirect may lead to this
    // machine (http_client::ClientOptions::refuse_local_hosts). Only the test
    // harness switches this off, to serve media from 127.0.0.1.
    bool refuse_local_hosts = true;
};

boost::asio::awaitable<void> serve_local_file(boost::asio::ip::tcp::acceptor acceptor,
                                              loopback_http::StopReceiver stop, LocalFileSource source,
                                              std::shared_ptr<runtime::TaskGroup> tasks,
                                              loopback_http::LoopbackLimits limits = {});

boost::asio::awaitable<void> serve_remote_media(boost::asio::ip::tcp::acceptor acceptor,
                                                loopback_http::StopReceiver stop, RemoteMediaSource source,
                                                std::shared_ptr<runtime::TaskGroup> tasks,
                                                loopback_http::LoopbackLimits limits = {});
}  // namespace mirava::local_media
