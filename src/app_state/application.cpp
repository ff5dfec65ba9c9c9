#include "app_state/application.h"

// g++ 12 reports a false mismatched new/delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>

#include "app_state/download_tasks.h"
#include "app_state/local_media_manager.h"
#include "app_state/transmux_manager.h"
#include "base/text.h"
#include "platform/process.h"
#include "transmux/session_folder.h"
#include "windows_update/updater.h"

namespace mirava::app_state {

namespace asio = boost::asio;

namespace {

std::size_t remove_ended_sessions(const FolderPolicy& folders)
{
    if (folders.session_base.empty())
        return transmux::remove_ended_session_folders();
    return transmux::remove_ended_session_folders(folders.session_base, folders.session_root);
}

transmux::StreamStartOptions stream_start_options(const ApplicationOptions& options)
{
    transmux::StreamStartOptions start;
    start.clock = options.clock;
    start.server_limits.clock = options.clock;
    // A session's id names its folder: the hexadecimal digits alone.
    start.session_ids = [ids = options.ids] {
        std::string id = ids();
        std::erase(id, '-');
        return id;
    };
    if (!options.resource_dir.empty())
        start.resource_dir = options.resource_dir;
    if (!options.folders.session_base.empty())
        start.make_folder = [base = options.folders.session_base,
                             root = options.folders.session_root](const std::string& id) {
            return transmux::create_session_folder(base, root, id);
        };
    return start;
}

// The shutdown's steps keep what they stop for as long as they run, also
// past the wait for them.
asio::awaitable<void> stop_receiver(std::shared_ptr<ReceiverControl> receiver) { co_await receiver->stop(); }

asio::awaitable<void> stop_downloads(std::shared_ptr<AppState> state, std::chrono::milliseconds limit)
{
    co_await stop_downloads_for_exit(*state, limit);
}

asio::awaitable<void> end_sessions(std::shared_ptr<TransmuxManager> transmux,
                                   std::shared_ptr<LocalMediaManager> local_media)
{
    co_await transmux->end_all();
    co_await local_media->end_all();
}

}  // namespace

Result<std::shared_ptr<Application>> Application::start(runtime::Runtime& runtime,
                                                        std::unique_ptr<runtime::DiagnosticsLog>& log,
                                                        ApplicationOptions options)
{
    log->append("diagnostics ready file=" + lossy_utf8(log->path().string()));
    runtime::set_task_failure_log(runtime.context(), *log);
    auto state = AppState::load(runtime.executor(), options.folders, *options.clock, options.ids);
    if (!state)
        return state.error();
    return std::shared_ptr<Application>(new Application(runtime, std::move(log), std::move(*state), std::move(options)));
}

Application::Application(runtime::Runtime& runtime, std::unique_ptr<runtime::DiagnosticsLog> log,
                         std::shared_ptr<AppState> state, ApplicationOptions options)
    : runtime_(runtime),
      executor_(runtime.executor()),
      options_(std::move(options)),
      log_(std::move(log)),
      state_(std::move(state))
{
    // A run that was killed left its stream sessions' folders behind.
    if (auto removed = remove_ended_sessions(options_.folders); removed > 0)
        log_->append("stream playback folders of ended runs removed count=" + std::to_string(removed));
    outbound_proxy::ProxyOptions proxy_options;
    proxy_options.refuse_local_hosts = !options_.media_from_loopback;
    if (auto proxy = outbound_proxy::OutboundProxy::start(proxy_runtime_->executor(), proxy_options))
        outbound_proxy_ = std::move(*proxy);
    else
        log_->append("outbound proxy failed error=" + proxy.error().message);
    if (!platform::connect_guard_available())
        log_->append("ffmpeg connect guard unavailable (no seccomp user notification): ffmpeg may connect anywhere");
    fetch_environment_ = outbound_proxy_ ? outbound_proxy_->child_environment()
                                         : outbound_proxy::EnvironmentChanges{{"http_proxy", "http://127.0.0.1:0"},
                                                                              {"no_proxy", std::nullopt},
                                                                              {"NO_PROXY", std::nullopt}};
    transmux_ = std::make_shared<TransmuxManager>(executor_, children_, *log_, fetch_environment_,
                                                  stream_start_options(options_), *options_.clock);
    local_media_ = std::make_shared<LocalMediaManager>(executor_, !options_.media_from_loopback);
    updater_ = std::make_shared<windows_update::WindowsUpdater>(std::move(options_.update_network),
                                                                windows_update::make_detached_launcher());
    ReceiverServices receiver = std::move(options_.receiver);
    if (!receiver.media.prewarm_stream_playback)
        receiver.media.prewarm_stream_playback = prewarm_on(transmux_);
    receiver_ = std::make_shared<ReceiverControl>(*this, std::move(receiver));
}

Application::~Application() { shutdown(); }

void Application::shutdown()
{
    if (std::exchange(shut_down_, true))
        return;
    // A runtime that has stopped runs none of the steps: only the children
    // can still be ended.
    if (runtime_.context().stopped()) {
        children_->end_all();
        return;
    }
    // The receiver first: its byebyes go out, so phones drop the renderer
    // at once instead of listing it until its announcement expires.
    constexpr std::chrono::seconds RECEIVER_LIMIT{3};
    asio::co_spawn(executor_, stop_receiver(receiver_), asio::use_future).wait_for(RECEIVER_LIMIT);
    // The tools get their grace time to finish their files, then a moment
    // to rename them and save the list.
    constexpr std::chrono::milliseconds DOWNLOAD_LIMIT{6000};
    asio::co_spawn(executor_, stop_downloads(state_, DOWNLOAD_LIMIT), asio::use_future)
        .wait_for(DOWNLOAD_LIMIT + std::chrono::seconds(1));
    // No ffmpeg or curl of ours outlives the window that owned it; then the
    // playback sessions' servers and folders go.
    children_->end_all();
    constexpr std::chrono::seconds SESSIONS_LIMIT{1};
    asio::co_spawn(executor_, end_sessions(transmux_, local_media_), asio::use_future).wait_for(SESSIONS_LIMIT);
    // Nothing fetches through the proxy any more.
    if (outbound_proxy_)
        outbound_proxy_->stop();
    proxy_runtime_->stop();
    // What remains: no command goes on, and the runtime finishes what is
    // queued. A shutdown on one of the runtime's own threads (the last
    // holder of the application was a task) leaves the runtime to its owner.
    command_tasks_->abort_all();
    state_->stop_events();
    if (!runtime_.context().get_executor().running_in_this_thread())
        runtime_.stop();
}

void Application::exit(int code) const
{
    children_->end_all(std::chrono::milliseconds(0));
    log_->flush();
    if (options_.exit)
        options_.exit(code);
    std::_Exit(code);
}

void Application::emit(std::string_view event, std::string payload_json) const
{
    if (options_.emit)
        options_.emit(event, std::move(payload_json));
}

}  // namespace mirava::app_state
