#include "app_state/receiver_control.h"

// g++ 12 reports a false mismatched new/delete on Asio's coroutine frames
// (its frames use their own operator new and delete in pairs).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app_state/app_state.h"
#include "app_state/application.h"
#include "app_state/remote_media.h"
#include "runtime/task_group.h"
#include "upnp/http_server.h"

namespace mirava::app_state {

namespace asio = boost::asio;

namespace {

models::ServiceStatus stopped_status() { return models::ServiceStatus{false, "", std::nullopt, "Service Stopped"}; }

// The third short hold of the state lock that start and stop make.
asio::awaitable<models::AppSettings> read_settings(AppState& state)
{
    auto inner = co_await state.lock();
    co_return inner->settings;
}

}  // namespace

asio::awaitable<void> set_receiver(AppState& state, std::shared_ptr<dlna::ReceiverHandle> handle)
{
    std::shared_ptr<dlna::ReceiverHandle> previous;
    {
        auto inner = co_await state.lock();
        previous = std::exchange(inner->receiver, std::move(handle));
    }
    // A receiver left running would keep announcing a device whose
    // LOCATION no longer answers.
    if (previous)
        co_await previous->stop();
}

asio::awaitable<std::shared_ptr<dlna::ReceiverHandle>> take_receiver(AppState& state)
{
    auto inner = co_await state.lock();
    inner->service = stopped_status();
    co_return std::exchange(inner->receiver, nullptr);
}

ReceiverControl::ReceiverControl(Application& app, ReceiverServices services)
    : app_(app), services_(std::move(services)), turn_(app.executor())
{
}

// The steps of a stop and a start; the caller holds the turn.
asio::awaitable<void> ReceiverControl::stop_in_turn()
{
    auto handle = co_await take_receiver(app_.state());
    if (handle)
        co_await handle->stop();
}

asio::awaitable<Result<models::AppStateSnapshot>> ReceiverControl::start_in_turn()
{
    AppState& state = app_.state();
    co_await stop_in_turn();
    const models::AppSettings settings = co_await read_settings(state);
    // The receiver's tasks and those its callbacks spawn go into one group,
    // which the receiver handle owns.
    auto tasks = std::make_shared<runtime::TaskGroup>();
    auto hand_offs = std::make_shared<runtime::WorkBacklog>(upnp::HAND_OFF_BACKLOG);
    auto on_media = make_media_event_callback(app_.weak_from_this(), tasks, hand_offs);
    auto on_status = make_service_status_callback(app_.weak_from_this(), tasks);
    auto started = co_await dlna::start_renderer(app_.executor(), settings.device_name, settings.udn,
                                                 std::move(on_media), std::move(on_status), services_.list_interfaces,
                                                 tasks, app_.log(), std::move(hand_offs));
    if (!started) {
        tasks->abort_all();
        co_return started.error();
    }
    co_await set_receiver(state, std::move(*started));
    co_await emit_state(app_);
    co_return co_await state.snapshot();
}

asio::awaitable<void> ReceiverControl::stop()
{
    auto turn = co_await turn_.lock();
    co_await stop_in_turn();
}

asio::awaitable<Result<models::AppStateSnapshot>> ReceiverControl::start()
{
    auto turn = co_await turn_.lock();
    co_return co_await start_in_turn();
}

asio::awaitable<Result<models::AppStateSnapshot>> ReceiverControl::restart()
{
    auto turn = co_await turn_.lock();
    co_await stop_in_turn();
    co_return co_await start_in_turn();
}

}  // namespace mirava::app_state
