/*
 * Turns the bytes of one request into one reply. route_hls_request decides what is asked,
 * serve_hls_connection picks the status and body for each kind, and write_hls_response sends them.
 * The coroutine owns its stream, which is destroyed when it ends.
 */
#pragma once
// One connection of a stream session's HLS server, for any stream (a TCP
// socket in the program, an in-memory one in a test): one request read
// within the read limit, its reply written within the write limit, then
// the connection is closed.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/text.h"
#include "loopback_http/session_server.h"
#include "platform/files.h"
#include "transmux/hls_server.h"

namespace mirava::transmux {

inline constexpr std::size_t HLS_REQUEST_READ_BYTES = 4096;

namespace hls_detail {

template <class Stream>
boost::asio::awaitable<void> write_hls_response(Stream& stream, std::string_view status, std::string_view content_type,
                                                std::string_view body, bool head_only,
                                                const loopback_http::LoopbackLimits& limits)
{
    // The length is that of the full body even for HEAD, so the client sees the same header a GET
    // would give.
    const std::string head = hls_response_head(status, content_type, body.size());
    // Head and body are separate writes, each given the whole write_timeout; the body is not tried
    // when the head failed.
    if (!co_await loopback_http::write_all_within(stream, head, limits.write_timeout, *limits.clock) || head_only ||
        body.empty())
        co_return;
    co_await loopback_http::write_all_within(stream, body, limits.write_timeout, *limits.clock);
}

}  // namespace hls_detail

// Everything is taken by value, so it lives in the coroutine's frame while the coroutine is
// suspended.
template <class Stream>
boost::asio::awaitable<void> serve_hls_connection(Stream stream, std::filesystem::path folder,
                                                  loopback_http::LoopbackLimits limits)
{
    using hls_detail::write_hls_response;
    const std::string bytes =
        co_await loopback_http::read_request_once(stream, HLS_REQUEST_READ_BYTES, limits.read_timeout, *limits.clock);
    // Without any bytes there is no request to answer, so the connection ends with no reply.
    if (bytes.empty())
        co_return;
    const HlsReply reply = route_hls_request(lossy_utf8(bytes));
    switch (reply.kind) {
    case HlsReply::options:
        co_await write_hls_response(stream, "204 No Content", "text/plain", "", false, limits);
        co_return;
    case HlsReply::method_not_allowed:
        co_await write_hls_response(stream, "405 Method Not Allowed", "text/plain", "Method Not Allowed", false, limits);
        co_return;
    case HlsReply::not_found:
        break;
    case HlsReply::file: {
        // The name is one that route_hls_request let through and holds no slash, so the file lies
        // directly in the folder. A segment that cannot be read, such as one already deleted, ends
        // in the 404 below.
        auto body = platform::read_file(folder / reply.name);
        if (!body)
            break;
        const bool playlist = reply.name.ends_with(".m3u8");
        co_await write_hls_response(stream, "200 OK", playlist ? "application/vnd.apple.mpegurl" : "video/MP2T", *body,
                                    reply.head_only, limits);
        co_return;
    }
    }
    co_await write_hls_response(stream, "404 Not Found", "text/plain", "Not Found", reply.head_only, limits);
}

}  // namespace mirava::transmux
