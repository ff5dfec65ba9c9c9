#include "local_media/local_media_servers.h"

// g++ 12 reports a false mismatched new/delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <vector>

#include "base/text.h"
#include "local_media/http_reply.h"
#include "loopback_http/request_line.h"
#include "runtime/stream_io.h"

namespace mirava {

namespace asio = boost::asio;
using asio::ip::tcp;
using loopback_http::LoopbackLimits;
using loopback_http::read_request_once;
using loopback_http::write_all_within;

namespace {

// At most this much per sendfile call, so that one connection does not
// hold a worker thread for long.
constexpr std::size_t SENDFILE_PIECE_BYTES = 1 << 20;

using Duration = std::chrono::steady_clock::duration;

// g++ 12 mishandles temporaries that live across a co_await: every text
// handed to an awaited call below is a named local first.
asio::awaitable<bool> write_text_response(tcp::socket& socket, std::string status, std::string body, bool head_only,
                                          Duration write_timeout)
{
    const std::string head = response_head(status, "text/plain", body.size(), std::nullopt);
    bool ok = co_await write_all_within(socket, head, write_timeout);
    if (ok && !head_only && !body.empty())
        ok = co_await write_all_within(socket, body, write_timeout);
    co_return ok;
}

asio::awaitable<bool> write_range_error_response(tcp::socket& socket, std::string status,
                                                 std::optional<std::string> content_range, Duration write_timeout)
{
    const std::string head = response_head(status, "text/plain", 0, content_range);
    const bool ok = co_await write_all_within(socket, head, write_timeout);
    co_return ok;
}

// The request's method and path, or the reply that ends it already:
// OPTIONS, a method that is not served and a path outside the session.
struct Routed {
    loopback_http::RequestLine line;
    bool head_only = false;
    bool done = false;
};

asio::awaitable<Routed> route(tcp::socket& socket, std::string request, std::string prefix, Duration write_timeout)
{
    Routed routed{loopback_http::read_request_line(request, MEDIA_REQUEST_LINE)};
    const std::string& method = routed.line.method;
    routed.head_only = method == "HEAD";
    routed.done = true;
    if (method == "OPTIONS") {
        co_await write_range_error_response(socket, "204 No Content", std::nullopt, write_timeout);
        co_return routed;
    }
    if (method != "GET" && method != "HEAD") {
        co_await write_text_response(socket, "405 Method Not Allowed", "Method Not Allowed", false, write_timeout);
        co_return routed;
    }
    const std::string_view path = std::string_view(routed.line.target).substr(0, routed.line.target.find('?'));
    if (!path.starts_with(prefix)) {
        co_await write_text_response(socket, "404 Not Found", "Not Found", routed.head_only, write_timeout);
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

asio::awaitable<std::optional<SessionRequest>> read_session_request(tcp::socket& socket, std::string prefix,
                                                                    LoopbackLimits limits)
{
    std::string bytes = co_await read_request_once(socket, LOCAL_MEDIA_REQUEST_READ_BYTES, limits.read_timeout);
    if (bytes.empty())
        co_return std::nullopt;
    std::string text = lossy_utf8(bytes);
    const Routed routed = co_await route(socket, text, prefix, limits.write_timeout);
    if (routed.done)
        co_return std::nullopt;
    co_return SessionRequest{std::move(text), routed.head_only};
}

struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// The bytes [start, start+count) of the file, handed from the file to the
// socket by the kernel (sendfile): no copy through our memory, and never a
// byte beyond the range. A file that became shorter ends the body early; a
// peer that takes nothing more within the write limit ends it too.
asio::awaitable<void> send_file_range(tcp::socket& socket, const std::filesystem::path& path, std::uint64_t start,
                                      std::uint64_t count, Duration write_timeout)
{
    using namespace asio::experimental::awaitable_operators;
    FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0)
        co_return;
    boost::system::error_code ec;
    socket.native_non_blocking(true, ec);
    if (ec)
        co_return;
    auto offset = static_cast<off_t>(start);
    std::uint64_t remaining = count;
    while (remaining > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, SENDFILE_PIECE_BYTES));
        const ssize_t n = ::sendfile(socket.native_handle(), file.fd, &offset, want);
        if (n > 0) {
            remaining -= static_cast<std::uint64_t>(n);
            continue;
        }
        if (n == 0)
            co_return;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            co_return;
        asio::steady_timer timer(socket.get_executor(), write_timeout);
        auto waited = co_await (socket.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable)) ||
                                timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (waited.index() != 0)
            runtime::reset_connection(socket);
        if (waited.index() != 0 || std::get<0>(std::get<0>(waited)))
            co_return;
    }
}

asio::awaitable<void> handle_local_file_request(tcp::socket socket, LocalFileSource source, LoopbackLimits limits)
{
    const std::string prefix = "/media/" + source.id + "/";
    const auto request = co_await read_session_request(socket, prefix, limits);
    if (!request)
        co_return;
    const Duration write_timeout = limits.write_timeout;
    struct stat st {};
    if (::stat(source.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        co_await write_text_response(socket, "404 Not Found", "Not Found", request->head_only, write_timeout);
        co_return;
    }
    const auto length = static_cast<std::uint64_t>(st.st_size);
    const auto header = header_value(request->text, "range");
    const ByteRange range = parse_byte_range(header ? std::optional<std::string_view>(*header) : std::nullopt, length);
    if (std::holds_alternative<Unsatisfiable>(range)) {
        const std::string unsatisfiable = fmt::format("bytes */{}", length);
        co_await write_range_error_response(socket, "416 Range Not Satisfiable", unsatisfiable, write_timeout);
        co_return;
    }
    const auto* span = std::get_if<ByteSpan>(&range);
    const std::uint64_t start = span ? span->start : 0;
    const std::uint64_t count = span ? span->end - span->start + 1 : length;
    const std::string head = response_head(span ? "206 Partial Content" : "200 OK", source.content_type, count,
                                           content_range_value(range, length));
    const bool written = co_await write_all_within(socket, head, write_timeout);
    if (!written || request->head_only || count == 0)
        co_return;
    co_await send_file_range(socket, source.path, start, count, write_timeout);
}

// The upstream's Content-Length when it is a plain unsigned decimal number.
std::optional<std::uint64_t> content_length_of(const http::ResponseHead& upstream)
{
    const auto value = upstream.first("Content-Length");
    if (!value || !is_visible_ascii(*value))
        return std::nullopt;
    return parse_unsigned_decimal(*value);
}

// What the proxy answers for an upstream head: the parts of its own head.
struct ProxyHead {
    std::string status;
    std::string content_type;
    std::optional<std::string> content_range;
    std::optional<std::uint64_t> content_length;
    bool chunked = false;
};

ProxyHead proxy_head_for(const http::ResponseHead& upstream, std::string_view fallback_type, bool head_only)
{
    ProxyHead head;
    head.status = status_line_text(static_cast<std::uint16_t>(upstream.status));
    const auto type = upstream.first("Content-Type");
    const bool usable_type = type && is_visible_ascii(*type) && !is_blank(*type);
    head.content_type = usable_type ? std::string(*type) : std::string(fallback_type);
    if (const auto range = upstream.first("Content-Range"); range && is_visible_ascii(*range))
        head.content_range = std::string(*range);
    head.content_length = content_length_of(upstream);
    head.chunked = !head.content_length && !head_only;
    return head;
}

// One piece of a chunked body: size in upper-case hex, CR LF, bytes, CR LF.
std::string chunk_frame(std::string_view piece)
{
    return fmt::format("{:X}\r\n", piece.size()) + std::string(piece) + "\r\n";
}

asio::awaitable<void> handle_remote_media_request(tcp::socket socket, RemoteMediaSource source, LoopbackLimits limits)
{
    const std::string prefix = "/remote/" + source.id + "/";
    const auto request = co_await read_session_request(socket, prefix, limits);
    if (!request)
        co_return;
    const Duration write_timeout = limits.write_timeout;

    http::Request upstream_request;
    upstream_request.method = request->head_only ? "HEAD" : "GET";
    upstream_request.url = source.url;
    upstream_request.headers = {{"User-Agent", std::string(PROXY_USER_AGENT)},
                                {"Accept", "*/*"},
                                {"Accept-Encoding", "identity"}};
    if (auto range = header_value(request->text, "range"))
        upstream_request.headers.push_back({"Range", *range});
    http::Client client(socket.get_executor(), {.connect_timeout = std::chrono::seconds(10),
                                                .max_redirects = 5,
                                                .refuse_local_hosts = source.refuse_local_hosts});
    auto upstream = co_await client.open(std::move(upstream_request));
    if (!upstream)
        co_return;  // "Remote media request failed": the page gets no reply at all
    auto& body = **upstream;
    const ProxyHead head = proxy_head_for(body.head(), source.content_type, request->head_only);
    const std::string reply_head =
        proxy_response_head(head.status, head.content_type, head.content_length, head.content_range, head.chunked);
    const bool written = co_await write_all_within(socket, reply_head, write_timeout);
    if (!written)
        co_return;
    if (request->head_only)
        co_return;
    for (;;) {
        auto piece = co_await body.read_some();
        if (!piece)
            co_return;  // the page sees a short body
        if (piece->empty())
            break;
        const std::string out = head.chunked ? chunk_frame(*piece) : std::move(*piece);
        const bool sent = co_await write_all_within(socket, out, write_timeout);
        if (!sent)
            co_return;
    }
    if (head.chunked) {
        const std::string last_chunk = "0\r\n\r\n";
        co_await write_all_within(socket, last_chunk, write_timeout);
    }
}

// Every connection of a session gets its own copy of the session's source.
template <class Source>
asio::awaitable<void> serve_session(tcp::acceptor acceptor, loopback_http::StopReceiver stop, Source source,
                                    std::shared_ptr<runtime::TaskGroup> tasks, LoopbackLimits limits,
                                    asio::awaitable<void> (*handle)(tcp::socket, Source, LoopbackLimits),
                                    std::string name)
{
    auto on_connection = [source = std::move(source), handle, limits](tcp::socket socket, tcp::endpoint) {
        return handle(std::move(socket), source, limits);
    };
    co_await loopback_http::serve_session(std::move(acceptor), std::move(stop), std::move(tasks), std::move(name),
                                          limits.max_connections, std::move(on_connection));
}

}  // namespace

asio::awaitable<void> serve_local_file(tcp::acceptor acceptor, loopback_http::StopReceiver stop,
                                       LocalFileSource source, std::shared_ptr<runtime::TaskGroup> tasks,
                                       LoopbackLimits limits)
{
    co_await serve_session(std::move(acceptor), std::move(stop), std::move(source), std::move(tasks), limits,
                           handle_local_file_request, "media connection");
}

asio::awaitable<void> serve_remote_media(tcp::acceptor acceptor, loopback_http::StopReceiver stop,
                                         RemoteMediaSource source, std::shared_ptr<runtime::TaskGroup> tasks,
                                         LoopbackLimits limits)
{
    co_await serve_session(std::move(acceptor), std::move(stop), std::move(source), std::move(tasks), limits,
                           handle_remote_media_request, "remote media connection");
}

}  // namespace mirava
