#include "transmux/hls_server.h"

// g++ 12 reports a false mismatched new/delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/text.h"
#include "platform/files.h"
#include "runtime/accept_loop.h"
#include "runtime/select.h"

namespace mirava {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

asio::awaitable<void> hold_slot(runtime::ConnectionSlot slot, asio::awaitable<void> work)
{
    (void)slot;  // given back when the connection ends
    co_await std::move(work);
}

}  // namespace

asio::awaitable<void> accept_until_stopped(tcp::acceptor acceptor, StopReceiver stop,
                                           std::shared_ptr<runtime::TaskGroup> tasks, ConnectionHandler handle,
                                           std::string name, std::size_t max_connections)
{
    // Connections get strands of their own, not the loop's.
    const auto executor = acceptor.get_executor();
    auto on_accepted = [&](runtime::AcceptedConnection accepted) {
        tasks->spawn(executor, hold_slot(std::move(accepted.slot), handle(std::move(accepted.socket))), name);
    };
    // The stop wait spans the whole loop instead of each accept, as in the
    // receiver's server; a stop that comes first ends the loop at its next
    // wait.
    co_await runtime::select(stop.recv(),
                             runtime::run_accept_loop(acceptor, {.max_connections = max_connections,
                                                                 .close_when_full = true},
                                                      std::move(on_accepted)));
}

Result<LoopbackListener> bind_loopback_listener(asio::any_io_executor executor)
{
    boost::system::error_code ec;
    tcp::acceptor acceptor(executor);
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return make_error("loopback.bind", os_error_text(ec.value()));
    auto local = acceptor.local_endpoint(ec);
    if (ec)
        return make_error("loopback.bind", os_error_text(ec.value()));
    return LoopbackListener{std::move(acceptor), local.port()};
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::vector<std::string_view> split_words(std::string_view line)
{
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_space(line[i]))
            ++i;
        const std::size_t start = i;
        while (i < line.size() && !is_space(line[i]))
            ++i;
        if (i > start)
            words.push_back(line.substr(start, i - start));
    }
    return words;
}

}  // namespace

RequestLine parse_request_line(std::string_view request)
{
    const auto words = split_words(first_line(request));
    RequestLine line;
    line.method = words.empty() ? "" : std::string(words[0]);
    line.target = words.size() < 2 ? "/" : std::string(words[1]);
    return line;
}

bool is_served_hls_name(std::string_view name)
{
    if (name == "stream.m3u8")
        return true;
    if (!name.starts_with("segment_") || !name.ends_with(".ts"))
        return false;
    const std::string_view number = name.substr(8, name.size() - 11);
    return !number.empty() && std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

HlsReply route_hls_request(std::string_view request)
{
    const auto line = parse_request_line(request);
    if (line.method == "OPTIONS")
        return {HlsReply::options, {}, false};
    if (line.method != "GET" && line.method != "HEAD")
        return {HlsReply::method_not_allowed, {}, false};
    const bool head_only = line.method == "HEAD";
    std::string_view path = line.target;
    path = path.substr(0, path.find('?'));
    if (constexpr std::string_view scheme = "http://"; path.size() > scheme.size() &&
                                                       ascii_iequal(path.substr(0, scheme.size()), scheme)) {
        const auto slash = path.find('/', scheme.size());
        path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
    }
    if (!path.starts_with('/') || !is_served_hls_name(path.substr(1)))
        return {HlsReply::not_found, {}, head_only};
    return {HlsReply::file, std::string(path.substr(1)), head_only};
}

std::string hls_response_head(std::string_view status, std::string_view content_type, std::size_t length)
{
    return fmt::format("HTTP/1.1 {}\r\nContent-Length: {}\r\nContent-Type: {}\r\n"
                       "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: GET, HEAD, OPTIONS\r\n"
                       "Cache-Control: no-cache\r\nConnection: close\r\n\r\n",
                       status, length, content_type);
}

asio::awaitable<std::string> read_request_once(tcp::socket& socket, std::size_t max_bytes,
                                               std::chrono::steady_clock::duration timeout)
{
    using namespace asio::experimental::awaitable_operators;
    std::string buffer(max_bytes, '\0');
    asio::steady_timer timer(socket.get_executor(), timeout);
    auto result = co_await (socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable)) ||
                            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (result.index() != 0)
        co_return std::string();
    auto [ec, n] = std::get<0>(result);
    buffer.resize(ec ? 0 : n);
    co_return buffer;
}

asio::awaitable<bool> write_all_within(tcp::socket& socket, std::string_view bytes,
                                       std::chrono::steady_clock::duration piece_timeout)
{
    while (!bytes.empty()) {
        const std::string_view piece = bytes.substr(0, LOOPBACK_WRITE_PIECE_BYTES);
        const auto outcome = co_await runtime::write_with_deadline(socket, piece, piece_timeout);
        if (outcome == runtime::WriteOutcome::timed_out)
            runtime::reset_connection(socket);
        if (outcome != runtime::WriteOutcome::written)
            co_return false;
        bytes.remove_prefix(piece.size());
    }
    co_return true;
}

namespace {

asio::awaitable<void> write_hls_response(tcp::socket& socket, std::string_view status, std::string_view content_type,
                                         std::string_view body, bool head_only,
                                         std::chrono::steady_clock::duration write_timeout)
{
    const std::string head = hls_response_head(status, content_type, body.size());
    if (!co_await write_all_within(socket, head, write_timeout) || head_only || body.empty())
        co_return;
    co_await write_all_within(socket, body, write_timeout);
}

}  // namespace

asio::awaitable<void> handle_hls_request(tcp::socket socket, std::filesystem::path folder, LoopbackLimits limits)
{
    const std::string bytes = co_await read_request_once(socket, HLS_REQUEST_READ_BYTES, limits.read_timeout);
    if (bytes.empty())
        co_return;
    const HlsReply reply = route_hls_request(lossy_utf8(bytes));
    const auto write_timeout = limits.write_timeout;
    switch (reply.kind) {
    case HlsReply::options:
        co_await write_hls_response(socket, "204 No Content", "text/plain", "", false, write_timeout);
        co_return;
    case HlsReply::method_not_allowed:
        co_await write_hls_response(socket, "405 Method Not Allowed", "text/plain", "Method Not Allowed", false,
                                    write_timeout);
        co_return;
    case HlsReply::not_found:
        break;
    case HlsReply::file: {
        auto body = platform::read_file(folder / reply.name);
        if (!body)
            break;
        const bool playlist = reply.name.ends_with(".m3u8");
        co_await write_hls_response(socket, "200 OK", playlist ? "application/vnd.apple.mpegurl" : "video/MP2T", *body,
                                    reply.head_only, write_timeout);
        co_return;
    }
    }
    co_await write_hls_response(socket, "404 Not Found", "text/plain", "Not Found", reply.head_only, write_timeout);
}

asio::awaitable<void> serve_hls_session(tcp::acceptor acceptor, std::filesystem::path folder, StopReceiver stop,
                                        std::shared_ptr<runtime::TaskGroup> tasks, LoopbackLimits limits,
                                        std::shared_ptr<std::atomic<bool>> requested)
{
    auto handle = [folder = std::move(folder), limits, requested = std::move(requested)](tcp::socket socket) {
        if (requested)
            requested->store(true);
        return handle_hls_request(std::move(socket), folder, limits);
    };
    co_await accept_until_stopped(std::move(acceptor), std::move(stop), std::move(tasks), std::move(handle),
                                  "hls connection", limits.max_connections);
}

}  // namespace mirava
