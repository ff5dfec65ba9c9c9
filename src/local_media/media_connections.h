#pragma once
// One connection of the local file server and one of the remote media
// proxy (local_media_servers.h), for any stream: a TCP socket in the
// program, an in-memory one in a test. Each reads one request within the
// read limit and writes its reply within the write limit (the proxy reads
// its upstream within REMOTE_MEDIA_READ_TIMEOUT), all on the limits'
// clock; then the connection is closed.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/text.h"
#include "http_client/http_client.h"
#include "local_media/http_reply.h"
#include "local_media/local_media_servers.h"
#include "loopback_http/request_line.h"
#include "loopback_http/session_server.h"
#include "runtime/select.h"

namespace mirava::local_media {

namespace media_detail {

using loopback_http::LoopbackLimits;

// g++ 12 mishandles temporaries that live across a co_await: every text
// handed to an awaited call below is a named local first.
template <class Stream>
boost::asio::awaitable<bool> write_text_response(Stream& stream, std::string status, std::string body, bool head_only,
                                                 LoopbackLimits limits)
{
    const std::string head = response_head(status, "text/plain", body.size(), std::nullopt);
    bool ok = co_await loopback_http::write_all_within(stream, head, limits.write_timeout, *limits.clock);
    if (ok && !head_only && !body.empty())
        ok = co_await loopback_http::write_all_within(stream, body, limits.write_timeout, *limits.clock);
    co_return ok;
}

template <class Stream>
boost::asio::awaitable<bool> write_range_error_response(Stream& stream, std::string status,
                                                        std::optional<std::string> content_range, LoopbackLimits limits)
{
    const std::string head = response_head(status, "text/plain", 0, content_range);
    const bool ok = co_await loopback_http::write_all_within(stream, head, limits.write_timeout, *limits.clock);
    co_return ok;
}

// The request's method and path, or the reply that ends it already:
// OPTIONS, a method that is not served and a path outside the session.
struct Routed {
    loopback_http::RequestLine line;
    bool head_only = false;
    bool done = false;
};

template <class Stream>
boost::asio::awaitable<Routed> route(Stream& stream, std::string request, std::string prefix, LoopbackLimits limits)
{
    Routed routed{loopback_http::read_request_line(request, MEDIA_REQUEST_LINE)};
    const std::string& method = routed.line.method;
    routed.head_only = method == "HEAD";
    routed.done = true;
    if (method == "OPTIONS") {
        co_await write_range_error_response(stream, "204 No Content", std::nullopt, limits);
        co_return routed;
    }
    if (method != "GET" && method != "HEAD") {
        co_await write_text_response(stream, "405 Method Not Allowed", "Method Not Allowed", false, limits);
        co_return routed;
    }
    const std::string_view path = std::string_view(routed.line.target).substr(0, routed.line.target.find('?'));
    if (!path.starts_with(prefix)) {
        co_await write_text_response(stream, "404 Not Found", "Not Found", routed.head_only, limits);
        co_return routed;
    }
    routed.done = false;
    co_return routed;
}

// A request of the session under `prefix` that is still to be answered:
// its text and whether only the head is wanted. Nothing when the peer sent
// nothing or the request was answered already.
struct SessionRequest {
    std::string text;
    bool head_only = false;
};

template <class Stream>
boost::asio::awaitable<std::optional<SessionRequest>> read_session_request(Stream& stream, std::string prefix,
                                                                           LoopbackLimits limits)
{
    std::string bytes = co_await loopback_http::read_request_once(stream, LOCAL_MEDIA_REQUEST_READ_BYTES,
                                                                  limits.read_timeout, *limits.clock);
    if (bytes.empty())
        co_return std::nullopt;
    std::string text = lossy_utf8(bytes);
    const Routed routed = co_await route(stream, text, prefix, limits);
    if (routed.done)
        co_return std::nullopt;
    co_return SessionRequest{std::move(text), routed.head_only};
}

// The length of the file at `path`; nothing unless it is a regular file.
std::optional<std::uint64_t> regular_file_length(const std::filesystem::path& path);

// The bytes [start, start+count) of the file to a socket, handed over by
// the kernel (sendfile): no copy through our memory, and never a byte
// beyond the range. A file that became shorter ends the body early; a
// peer that takes nothing more within the write limit ends it too.
boost::asio::awaitable<void> send_file_range_by_kernel(boost::asio::ip::tcp::socket& socket,
                                                       const std::filesystem::path& path, std::uint64_t start,
                                                       std::uint64_t count, LoopbackLimits limits);

// The same range, `at_most` bytes of it from `offset` on, read into our
// memory: for a stream that has no descriptor to hand to the kernel. Empty
// at the end of the file or on a failed read.
std::string read_file_piece(const std::filesystem::path& path, std::uint64_t offset, std::size_t at_most);

template <class Stream>
boost::asio::awaitable<void> send_file_range(Stream& stream, const std::filesystem::path& path, std::uint64_t start,
                                             std::uint64_t count, LoopbackLimits limits)
{
    if constexpr (std::is_same_v<Stream, boost::asio::ip::tcp::socket>) {
        co_await send_file_range_by_kernel(stream, path, start, count, limits);
    } else {
        for (std::uint64_t sent = 0; sent < count;) {
            const auto want = static_cast<std::size_t>(
                std::min<std::uint64_t>(count - sent, loopback_http::LOOPBACK_WRITE_PIECE_BYTES));
            const std::string piece = read_file_piece(path, start + sent, want);
            if (piece.empty())
                co_return;
            if (!co_await loopback_http::write_all_within(stream, piece, limits.write_timeout, *limits.clock))
                co_return;
            sent += piece.size();
        }
    }
}

// What the proxy answers for an upstream head: the parts of its own head.
struct ProxyHead {
    std::string status;
    std::string content_type;
    std::optional<std::string> content_range;
    std::optional<std::uint64_t> content_length;
    bool chunked = false;
};

ProxyHead proxy_head_for(const http_client::ResponseHead& upstream, std::string_view fallback_type, bool head_only);

// One piece of a chunked body: size in upper-case hex, CR LF, bytes, CR LF.
std::string chunk_frame(std::string_view piece);

// What `step` gives, unless `limit` passes first on `clock` (the step is
// then cancelled).
template <class T>
boost::asio::awaitable<std::optional<T>> within(boost::asio::awaitable<T> step, runtime::Clock::duration limit,
                                                runtime::Clock& clock)
{
    auto outcome = co_await runtime::select(std::move(step), clock.sleep_for(limit));
    if (outcome.index() != 0)
        co_return std::nullopt;
    co_return std::get<0>(std::move(outcome));
}

}  // namespace media_detail

template <class Stream>
boost::asio::awaitable<void> serve_local_file_connection(Stream stream, LocalFileSource source,
                                                         loopback_http::LoopbackLimits limits)
{
    using namespace media_detail;
    const std::string prefix = "/media/" + source.id + "/";
    const auto request = co_await read_session_request(stream, prefix, limits);
    if (!request)
        co_return;
    const auto length = regular_file_length(source.path);
    if (!length) {
        co_await write_text_response(stream, "404 Not Found", "Not Found", request->head_only, limits);
        co_return;
    }
    const auto header = header_value(request->text, "range");
    const ByteRange range =
        parse_byte_range(header ? std::optional<std::string_view>(*header) : std::nullopt, *length);
    if (std::holds_alternative<Unsatisfiable>(range)) {
        const std::string unsatisfiable = fmt::format("bytes */{}", *length);
        co_await write_range_error_response(stream, "416 Range Not Satisfiable", unsatisfiable, limits);
        co_return;
    }
    const auto* span = std::get_if<ByteSpan>(&range);
    const std::uint64_t start = span ? span->start : 0;
    const std::uint64_t count = span ? span->end - span->start + 1 : *length;
    const std::string head = response_head(span ? "206 Partial Content" : "200 OK", source.content_type, count,
                                           content_range_value(range, *length));
    const bool written = co_await loopback_http::write_all_within(stream, head, limits.write_timeout, *limits.clock);
    if (!written || request->head_only || count == 0)
        co_return;
    co_await send_file_range(stream, source.path, start, count, limits);
}

template <class Stream>
boost::asio::awaitable<void> serve_remote_media_connection(Stream stream, RemoteMediaSource source,
                                                           loopback_http::LoopbackLimits limits)
{
    using namespace media_detail;
    const std::string prefix = "/remote/" + source.id + "/";
    const auto request = co_await read_session_request(stream, prefix, limits);
    if (!request)
        co_return;

    http_client::Request upstream_request;
    upstream_request.method = request->head_only ? "HEAD" : "GET";
    upstream_request.url = source.url;
    upstream_request.headers = {{"User-Agent", std::string(PROXY_USER_AGENT)},
                                {"Accept", "*/*"},
                                {"Accept-Encoding", "identity"}};
    if (auto range = header_value(request->text, "range"))
        upstream_request.headers.push_back({"Range", *range});
    http_client::Client client(stream.get_executor(), {.connect_timeout = std::chrono::seconds(10),
                                                       .max_redirects = 5,
                                                       .refuse_local_hosts = source.refuse_local_hosts});
    auto opening = client.open(std::move(upstream_request));
    auto upstream = co_await within(std::move(opening), REMOTE_MEDIA_READ_TIMEOUT, *limits.clock);
    if (!upstream || !*upstream)
        co_return;  // "Remote media request failed": the page gets no reply at all
    auto& body = ***upstream;
    const ProxyHead head = proxy_head_for(body.head(), source.content_type, request->head_only);
    const std::string reply_head =
        proxy_response_head(head.status, head.content_type, head.content_length, head.content_range, head.chunked);
    const bool written =
        co_await loopback_http::write_all_within(stream, reply_head, limits.write_timeout, *limits.clock);
    if (!written)
        co_return;
    if (request->head_only)
        co_return;
    for (;;) {
        auto reading = body.read_some();
        auto piece = co_await within(std::move(reading), REMOTE_MEDIA_READ_TIMEOUT, *limits.clock);
        if (!piece || !*piece)
            co_return;  // the page sees a short body
        if ((*piece)->empty())
            break;
        const std::string out = head.chunked ? chunk_frame(**piece) : std::move(**piece);
        const bool sent = co_await loopback_http::write_all_within(stream, out, limits.write_timeout, *limits.clock);
        if (!sent)
            co_return;
    }
    if (head.chunked) {
        const std::string last_chunk = "0\r\n\r\n";
        co_await loopback_http::write_all_within(stream, last_chunk, limits.write_timeout, *limits.clock);
    }
}

}  // namespace mirava::local_media
