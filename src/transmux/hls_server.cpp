/*
 * Decides which file of the session folder a request may have and plugs that decision into the
 * shared loopback accept loop. route_hls_request works on text alone and touches no file.
 * serve_hls_session hands each accepted socket to serve_hls_connection, which calls back into the
 * routing and the head builder here.
 */
#include "transmux/hls_server.h"

// g++ 12 reports a false mismatched new/delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "loopback_http/request_line.h"
#include "transmux/hls_connection.h"

namespace mirava::transmux {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

bool is_served_hls_name(std::string_view name)
{
    if (name == "stream.m3u8")
        return true;
    if (!name.starts_with("segment_") || !name.ends_with(".ts"))
        return false;
    // Drops the 8 characters of the prefix and the 3 of the suffix: segment_012.ts leaves 012. The
    // two cannot overlap, so the name has at least 11 characters and the subtraction cannot wrap.
    const std::string_view number = name.substr(8, name.size() - 11);
    // all_of holds for an empty range, so segment_.ts needs the separate test.
    return !number.empty() && std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

HlsReply route_hls_request(std::string_view request)
{
    const auto line = loopback_http::read_request_line(request);
    // The method is judged before the path: OPTIONS is answered for any target, and a POST to an
    // unknown path gets 405, not 404.
    if (line.method == "OPTIONS")
        return {HlsReply::options, {}, false};
    if (line.method != "GET" && line.method != "HEAD")
        return {HlsReply::method_not_allowed, {}, false};
    const bool head_only = line.method == "HEAD";
    std::string_view path = line.target;
    // Cut before the scheme is handled, so a slash inside the query is not taken for the start of
    // the path.
    path = path.substr(0, path.find('?'));
    if (constexpr std::string_view SCHEME = "http://"; path.size() > SCHEME.size() &&
                                                       ascii_iequal(path.substr(0, SCHEME.size()), SCHEME)) {
        // The search starts behind the scheme to pass over its own two slashes. An authority with
        // no path becomes "/", which is not a served name.
        const auto slash = path.find('/', SCHEME.size());
        path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
    }
    if (!path.starts_with('/') || !is_served_hls_name(path.substr(1)))
        return {HlsReply::not_found, {}, head_only};
    return {HlsReply::file, std::string(path.substr(1)), head_only};
}

std::string hls_response_head(std::string_view status, std::string_view content_type, std::size_t length)
{
    // The open origin lets a player on a web page of another origin read the replies, and no-cache
    // makes clients check again for a playlist that changes.
    return fmt::format("HTTP/1.1 {}\r\nContent-Length: {}\r\nContent-Type: {}\r\n"
                       "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: GET, HEAD, OPTIONS\r\n"
                       "Cache-Control: no-cache\r\nConnection: close\r\n\r\n",
                       status, length, content_type);
}

asio::awaitable<void> serve_hls_session(tcp::acceptor acceptor, std::filesystem::path folder,
                                        loopback_http::StopReceiver stop, std::shared_ptr<runtime::TaskGroup> tasks,
                                        loopback_http::LoopbackLimits limits,
                                        std::shared_ptr<std::atomic<bool>> requested)
{
    auto handle = [folder = std::move(folder), limits, requested = std::move(requested)](tcp::socket socket,
                                                                                          tcp::endpoint) {
        // Set when the handler gets a socket, before any byte of the request is read; the pointer
        // may be null.
        if (requested)
            requested->store(true);
        // The folder and limits are copied for each connection, so one still running does not
        // depend on this handler.
        return serve_hls_connection(std::move(socket), folder, limits);
    };
    co_await loopback_http::serve_session(std::move(acceptor), std::move(stop), std::move(tasks), "hls connection",
                                          limits, std::move(handle));
}

}  // namespace mirava::transmux
