#include "app_state/transmux_manager.h"

// g++ 12 reports a false mismatched new/delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "app_state/app_handle.h"
#include "ffmpeg_args/log_text.h"
#include "models/records.h"

namespace mirava {

namespace asio = boost::asio;

TransmuxManager::TransmuxManager(asio::any_io_executor executor, std::shared_ptr<DiagnosticsLog> log)
    : sessions(executor), executor_(executor), log_(std::move(log))
{
}

TransmuxManager::~TransmuxManager()
{
    for (auto& [id, session] : sessions.unsafe_get())
        end_stream_session_now(session);
    tasks_->abort_all();
}

asio::awaitable<Result<PreparedStream>> TransmuxManager::start(const AppHandle& app, std::string url,
                                                               std::optional<std::string> stream_kind)
{
    SessionContext context{executor_, app.children(), tasks_, log_.get(), app.fetch_environment()};
    StreamStartOptions options = options_;
    if (!options.resource_dir && !app.resource_dir().empty())
        options.resource_dir = app.resource_dir();
    auto started = co_await start_stream_session(context, options, std::move(url), std::move(stream_kind));
    if (!started)
        co_return started.error();
    {
        auto table = co_await sessions.lock();
        (*table)[started->prepared.id] = std::move(started->session);
    }
    co_return started->prepared;
}

asio::awaitable<void> TransmuxManager::stop(std::string id)
{
    std::optional<TransmuxSession> session;
    {
        auto table = co_await sessions.lock();
        if (auto it = table->find(id); it != table->end()) {
            session = std::move(it->second);
            table->erase(it);
        }
    }
    if (session)
        co_await end_stream_session(std::move(*session));
}

asio::awaitable<std::optional<PreparedStream>> TransmuxManager::prewarm(const AppHandle& app, const CastMediaItem& item)
{
    log_->append(fmt::format("stream playback prewarm start title={} url={}", item.title, url_for_log(item.url)));
    auto prepared = co_await start(app, item.url, std::string(stream_kind_json_text(item.stream_kind)));
    if (!prepared) {
        log_->append(fmt::format("stream playback prewarm failed title={} error={}", item.title,
                                prepared.error().message));
        co_return std::nullopt;
    }
    log_->append(fmt::format("stream playback prewarm ready title={} playback={}", item.title, prepared->playback_url));
    co_return *prepared;
}

}  // namespace mirava
