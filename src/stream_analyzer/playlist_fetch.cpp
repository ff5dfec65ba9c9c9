/*
 * Fetches a playlist over HTTP into memory under a fixed size limit. The client is built from
 * analyzer_client_options; status and declared length are checked before the body is read piece by
 * piece. A failure at any of these steps returns an error and discards what was read.
 */
#include "stream_analyzer/playlist_fetch.h"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "stream_analyzer/playlist_lines.h"
#include "base/text.h"

namespace mirava::stream_analyzer {

namespace {

constexpr std::chrono::seconds ANALYZER_REQUEST_TIMEOUT{8};
constexpr int ANALYZER_MAX_REDIRECTS = 5;

}  // namespace

http_client::ClientOptions analyzer_client_options(UrlOrigin origin)
{
    http_client::ClientOptions options;
    options.total_timeout = ANALYZER_REQUEST_TIMEOUT;
    options.max_redirects = ANALYZER_MAX_REDIRECTS;
    options.refuse_local_hosts = origin == UrlOrigin::lan_peer;
    return options;
}

boost::asio::awaitable<Result<std::string>> fetch_playlist(std::string url, UrlOrigin origin)
{
    http_client::Client client(co_await boost::asio::this_coro::executor, analyzer_client_options(origin));
    http_client::Request request;
    request.url = std::move(url);
    // "identity" asks for an uncompressed body, as the bytes are used as text without decoding
    // here.
    request.headers = {{"User-Agent", std::string(ANALYZER_USER_AGENT)},
                       {"Accept", "*/*"},
                       {"Accept-Encoding", "identity"}};
    auto stream = co_await client.open(std::move(request));
    if (!stream)
        co_return stream.error();
    const auto& head = (*stream)->head();
    if (head.status < 200 || head.status > 299)
        co_return make_error("playlist.status",
                             fmt::format("Playlist request failed with {}",
                                         http_client::status_with_reason(head.status)));
    auto too_large = [] { return make_error("playlist.too_large", "Playlist was unexpectedly large."); };
    // A reply that declares no length passes this test, so the loop below counts as well.
    if (auto declared = head.declared_length(); declared && *declared > PLAYLIST_MAX_BYTES)
        co_return too_large();
    std::string body;
    while (true) {
        auto piece = co_await (*stream)->read_some();
        if (!piece)
            co_return piece.error();
        if (piece->empty())
            break;
        // Tested before appending, so the body never grows past the limit; exactly 524288 bytes
        // are accepted.
        if (body.size() + piece->size() > PLAYLIST_MAX_BYTES)
            co_return too_large();
        body += *piece;
    }
    // Converted once at the end, so a character split between two pieces is whole again.
    co_return lossy_utf8(body);
}

}  // namespace mirava::stream_analyzer
