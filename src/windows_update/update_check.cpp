/*
 * Fetches the update feed into memory under a size limit, has parse_update_feed check it, and
 * returns the record only when its version code is above this build's. Transport, status and read
 * failures carry separate error codes, so a caller can tell them apart. Being up to date is a
 * success with an empty optional, not an error.
 */
#include "windows_update/update_check.h"

#include <fmt/format.h>

#include "http_client/http_client.h"
#include "base/text.h"

namespace mirava::windows_update {

namespace {

// The decision of the check once the feed is read.
std::optional<AppUpdateInfo> newer_than_this_build(AppUpdateInfo feed_record)
{
    // Strictly greater: an equal or lower code offers nothing, so a feed cannot propose a
    // downgrade. The version name plays no part.
    if (feed_record.version_code > VERSION_CODE)
        return feed_record;
    return std::nullopt;
}

}  // namespace

boost::asio::awaitable<Result<std::optional<AppUpdateInfo>>> check_update_feed(boost::asio::any_io_executor executor,
                                                                               const UpdateNetwork& network)
{
    auto options = client_options(network, network.feed_read_timeout);
    options.total_timeout = network.check_deadline;
    http_client::Client client(executor, options);
    http_client::Request request;
    request.url = network.feed_url;
    request.headers = {{"Accept", "application/json"},
                       {"Cache-Control", "no-cache"},
                       {"User-Agent", update_user_agent()}};
    auto stream = co_await client.open(std::move(request));
    if (!stream) {
        if (stream.error().code == "http.build")
            co_return stream.error();
        co_return make_error("update.check_transport", fmt::format("Unable to check for updates: {}", stream.error().message));
    }
    long status = (*stream)->head().status;
    if (status < 200 || status > 299)
        co_return make_error("update.check_status", fmt::format("Update check failed: HTTP {}", status));

    auto read_failure = [](const Error& e) {
        return make_error("update.check_read", fmt::format("Unable to read update feed: {}", e.message));
    };
    if (auto declared = (*stream)->head().declared_length(); declared && *declared > network.max_feed_bytes)
        co_return read_failure(body_too_large());
    std::string body;
    for (;;) {
        auto piece = co_await (*stream)->read_some();
        if (!piece)
            co_return read_failure(piece.error());
        if (piece->empty())
            break;
        // The body never outgrows the limit, so the subtraction cannot wrap; a piece that would
        // cross it is refused before it is appended.
        if (piece->size() > network.max_feed_bytes - body.size())
            co_return read_failure(body_too_large());
        body += *piece;
    }
    // The conversion waits for the whole body, because a multi-byte character may be split between
    // two pieces.
    auto record = parse_update_feed(lossy_utf8(body));
    if (!record)
        co_return record.error();
    co_return newer_than_this_build(std::move(*record));
}

}  // namespace mirava::windows_update
