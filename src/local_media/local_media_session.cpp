/*
 * Turns a URL into a running loopback session: the source is checked, a listener bound, the
 * matching server spawned in the task group, and the playback URL returned with the sender that
 * stops the server. An http(s) URL goes to the relay; anything else must resolve to a regular file
 * on the disk. Every error returns before the spawn, so a failed call leaves no server task
 * behind.
 */
#include "local_media/local_media_session.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "local_media/local_media_servers.h"
#include "local_media/media_names.h"
#include "base/text.h"
#include "platform/files.h"
#include "stream_analyzer/stream_kind.h"
#include "transmux/stream_rules.h"
#include "urls/file_url.h"
#include "urls/schemes.h"

namespace mirava::local_media {

namespace fs = std::filesystem;

namespace {

struct FileChoice {
    fs::path path;
    std::string name;
};

Result<FileChoice> playable_file(std::string_view url)
{
    auto path = urls::file_url_to_path(url);
    if (!path)
        return path.error();
    // stat follows symbolic links, so a link to a regular file passes, while a directory or a pipe
    // is refused before a port is bound.
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0)
        return make_error("local_media.stat", os_error_text(errno));
    if (!S_ISREG(st.st_mode))
        return make_error("local_media.not_file", std::string(NOT_A_PLAYABLE_FILE));
    const std::string last = fs::path(*path).filename().string();
    // Only the display name falls back to "media" when the file's name is blank; the path that
    // gets served stays as it was.
    return FileChoice{*path, is_blank(last) ? std::string("media") : last};
}

}  // namespace

Result<LocalMediaSession> open_local_media_session(boost::asio::any_io_executor executor,
                                                   std::shared_ptr<runtime::TaskGroup> tasks, std::string url,
                                                   bool refuse_local_hosts, LocalMediaContext context)
{
    const std::string id = context.ids();
    const bool remote = urls::is_http_url(url);
    std::optional<FileChoice> file;
    if (!remote) {
        auto chosen = playable_file(url);
        if (!chosen)
            return chosen.error();
        file = std::move(*chosen);
    }
    auto listener = loopback_http::bind_loopback_listener(executor);
    if (!listener)
        return listener.error();
    // The two ends part here: the receiver moves into the server task, the sender into the
    // returned session.
    auto [stop, stop_receiver] = runtime::make_oneshot<bool>(executor);
    // The servers match a request path only up to the slash after the id, so the name that follows
    // is for display and does not select what is served.
    std::string playback_url;
    if (remote) {
        playback_url = fmt::format("http://127.0.0.1:{}/remote/{}/{}", listener->port, id,
                                   percent_encode_component(file_name_from_url(url)));
        RemoteMediaSource source{id, url, std::string(mime_type_for_url(url)), refuse_local_hosts};
        tasks->spawn(executor,
                     serve_remote_media(std::move(listener->acceptor), std::move(stop_receiver), std::move(source), tasks,
                                        context.limits),
                     "remote media server");
    } else {
        playback_url = fmt::format("http://127.0.0.1:{}/media/{}/{}", listener->port, id,
                                   percent_encode_component(file->name));
        LocalFileSource source{id, file->path, std::string(mime_type_for_path(file->path))};
        tasks->spawn(executor,
                     serve_local_file(std::move(listener->acceptor), std::move(stop_receiver), std::move(source), tasks,
                                      context.limits),
                     "local file server");
    }
    return LocalMediaSession{models::PreparedStream{id, playback_url}, std::move(stop)};
}

}  // namespace mirava::local_media
