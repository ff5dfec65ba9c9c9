/*
 * Runs the accepting side of a local file server and a remote media proxy, and holds the helpers
 * that read files and shape the proxy's replies. Both public coroutines go through one template,
 * which ties a source and a connection handler together and leaves the accepting to
 * loopback_http::serve_session. The file helpers keep nothing open between calls: they work from a
 * path, and a descriptor lives only as long as the call that opened it.
 */
#include "local_media/local_media_servers.h"

// g++ 12 reports a false mismatched new/delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cerrno>

#include "local_media/media_connections.h"
#include "runtime/stream_io.h"

namespace mirava::local_media {

namespace asio = boost::asio;
using asio::ip::tcp;
using loopback_http::LoopbackLimits;

namespace {

// At most this much per sendfile call, so that one connection does not
// hold a worker thread for long.
constexpr std::size_t SENDFILE_PIECE_BYTES = 1 << 20;

// Closes the descriptor on every way out, also when a suspended coroutine is destroyed. It must
// not be copied: two copies would close the same number twice.
struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// The upstream's Content-Length when it is a plain unsigned decimal number.
std::optional<std::uint64_t> content_length_of(const http_client::ResponseHead& upstream)
{
    const auto value = upstream.first("Content-Length");
    if (!value || !is_visible_ascii(*value))
        return std::nullopt;
    return parse_unsigned_decimal(*value);
}

}  // namespace

namespace media_detail {

std::optional<std::uint64_t> regular_file_length(const std::filesystem::path& path)
{
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file gives the target's length.
    // Directories and devices count as having none, just like a path that cannot be read.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

// The bytes go to the socket past Asio's own write operations, so no other write may be in
// progress on it. The caller is not told how many bytes went out.
asio::awaitable<void> send_file_range_by_kernel(tcp::socket& socket, const std::filesystem::path& path,
                                                std::uint64_t start, std::uint64_t count, LoopbackLimits limits)
{
    using namespace asio::experimental::awaitable_operators;
    FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0)
        co_return;
    boost::system::error_code ec;
    // sendfile works on the raw descriptor. Were it blocking, a full socket buffer would hold the
    // worker thread inside the call, and the wait with its timeout below would not be reached.
    socket.native_non_blocking(true, ec);
    if (ec)
        co_return;
    // sendfile moves this offset forward itself, so the loop only has to count down what remains.
    auto offset = static_cast<off_t>(start);
    std::uint64_t remaining = count;
    while (remaining > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, SENDFILE_PIECE_BYTES));
        const ssize_t n = ::sendfile(socket.native_handle(), file.fd, &offset, want);
        if (n > 0) {
            remaining -= static_cast<std::uint64_t>(n);
            continue;
        }
        // The file ended before count bytes were sent, for example because it was cut short
        // meanwhile. Trying again would loop for ever.
        if (n == 0)
            co_return;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            co_return;
        // The socket buffer is full, so this waits for room or for the clock, whichever comes
        // first. The limit starts anew at each wait: a slow client that keeps reading is not cut
        // off. as_tuple makes a failed wait a value, which ends the race at once; an exception
        // would leave || waiting for the clock.
        auto waited = co_await (socket.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable)) ||
                                limits.clock->sleep_for(limits.write_timeout));
        if (waited.index() != 0)
            runtime::reset_connection(socket);
        // The index is tested first because std::get<0> throws when the clock won. The inner get
        // then takes the error code out of the wait's tuple.
        if (waited.index() != 0 || std::get<0>(std::get<0>(waited)))
            co_return;
    }
}

// One pread may give fewer bytes than asked, so a caller reading on must advance by the piece's
// size. An empty piece can mean the end of the file or a failed open or read.
std::string read_file_piece(const std::filesystem::path& path, std::uint64_t offset, std::size_t at_most)
{
    FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0)
        return {};
    std::string piece(at_most, '\0');
    const ssize_t n = ::pread(file.fd, piece.data(), at_most, static_cast<off_t>(offset));
    piece.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return piece;
}

ProxyHead proxy_head_for(const http_client::ResponseHead& upstream, std::string_view fallback_type, bool head_only)
{
    ProxyHead head;
    head.status = status_line_text(static_cast<std::uint16_t>(upstream.status));
    const auto type = upstream.first("Content-Type");
    // The blank test is needed as well, because is_visible_ascii accepts an empty value.
    const bool usable_type = type && is_visible_ascii(*type) && !is_blank(*type);
    head.content_type = usable_type ? std::string(*type) : std::string(fallback_type);
    if (const auto range = upstream.first("Content-Range"); range && is_visible_ascii(*range))
        head.content_range = std::string(*range);
    head.content_length = content_length_of(upstream);
    // Without a length, a body has to be sent in chunks to show where it ends. A head-only reply
    // has no body, so it gets neither header.
    head.chunked = !head.content_length && !head_only;
    return head;
}

// The size is in hexadecimal: a piece of 26 bytes starts with "1A". An empty piece gives "0" and
// two line ends, which is the chunk that closes the body, so it may be sent only at the end.
std::string chunk_frame(std::string_view piece)
{
    return fmt::format("{:X}\r\n", piece.size()) + std::string(piece) + "\r\n";
}

}  // namespace media_detail

namespace {

// Every connection of a session gets its own copy of the session's source.
template <class Source>
asio::awaitable<void> serve_session(tcp::acceptor acceptor, loopback_http::StopReceiver stop, Source source,
                                    std::shared_ptr<runtime::TaskGroup> tasks, LoopbackLimits limits,
                                    asio::awaitable<void> (*handle)(tcp::socket, Source, LoopbackLimits),
                                    std::string name)
{
    // This lambda is no coroutine itself. It passes the socket, source and limits by value, so the
    // handler's coroutine owns them and does not depend on the lambda staying alive.
    auto on_connection = [source = std::move(source), handle, limits](tcp::socket socket, tcp::endpoint) {
        return handle(std::move(socket), source, limits);
    };
    co_await loopback_http::serve_session(std::move(acceptor), std::move(stop), std::move(tasks), std::move(name),
                                          limits, std::move(on_connection));
}

}  // namespace

asio::awaitable<void> serve_local_file(tcp::acceptor acceptor, loopback_http::StopReceiver stop,
                                       LocalFileSource source, std::shared_ptr<runtime::TaskGroup> tasks,
                                       LoopbackLimits limits)
{
    co_await serve_session(std::move(acceptor), std::move(stop), std::move(source), std::move(tasks), limits,
                           serve_local_file_connection<tcp::socket>, "media connection");
}

// Differs from serve_local_file only in the source type, the handler and the name passed on.
asio::awaitable<void> serve_remote_media(tcp::acceptor acceptor, loopback_http::StopReceiver stop,
                                         RemoteMediaSource source, std::shared_ptr<runtime::TaskGroup> tasks,
                                         LoopbackLimits limits)
{
    co_await serve_session(std::move(acceptor), std::move(stop), std::move(source), std::move(tasks), limits,
                           serve_remote_media_connection<tcp::socket>, "remote media connection");
}

}  // namespace mirava::local_media
