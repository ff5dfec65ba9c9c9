#pragma once
// Setting up a local media session: a file of the disk or a remote http(s)
// URL gets a loopback listener, its server task and a playback URL.
#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "loopback_http/session_server.h"
#include "models/records.h"
#include "platform/uuid.h"
#include "runtime/task_group.h"

namespace mirava::local_media {

inline constexpr std::string_view NOT_A_PLAYABLE_FILE = "The selected download is not a playable file.";

struct LocalMediaSession {
    models::PreparedStream prepared;
    loopback_http::StopSender stop;
};

// Where a session takes its id (32 lower-case hexadecimal digits in the
// program) and the limits its server holds a client to, with the clock
// they are measured on.
struct LocalMediaContext {
    platform::IdSource ids = &platform::new_uuid_v4_simple;
    loopback_http::LoopbackLimits limits;
};

// Errors carry the page's text: those of urls::file_url_to_path, the
// file-status error, NOT_A_PLAYABLE_FILE, or the bind error. Every http(s)
// URL a page plays is a received item's, so the relay refuses local hosts
// unless told otherwise (the test harness).
Result<LocalMediaSession> open_local_media_session(boost::asio::any_io_executor executor,
                                                   std::shared_ptr<runtime::TaskGroup> tasks, std::string url,
                                                   bool refuse_local_hosts = true, LocalMediaContext context = {});

}  // namespace mirava::local_media
