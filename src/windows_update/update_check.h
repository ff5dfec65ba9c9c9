#pragma once
// The update check: fetch the feed, validate its record and compare its
// version code with this build's. Reads only: no file, no state.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <optional>

#include "base/result.h"
#include "windows_update/update_feed.h"
#include "windows_update/update_network.h"

namespace mirava::windows_update {

// The record when the feed offers a higher version code than VERSION_CODE,
// nothing when it does not. The check ends within `network.check_deadline`
// and reads at most `network.max_feed_bytes` of the feed. Errors: "Unable to check for updates: {}",
// "Update check failed: HTTP {}", "Unable to read update feed: {}", the
// client's own text when it cannot start a request, or parse_update_feed's.
boost::asio::awaitable<Result<std::optional<AppUpdateInfo>>> check_update_feed(boost::asio::any_io_executor executor,
                                                                               const UpdateNetwork& network);

}  // namespace mirava::windows_update
