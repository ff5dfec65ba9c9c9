#include "app_state/receiver_control.h"

// g++ 12 reports a false mismatched new/delete on Asio's coroutine frames
// (its frames use their own operator new and delete in pairs).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app_state/app_handle.h"
#include "app_state/app_state.h"
#include "app_state/remote_media.h"
#include "runtime/task_group.h"
#include "upnp/http_server.h"

namespace mirava::dlna {

namespace asio = boost::asio;

ServiceStatus stopped_status() { return ServiceStatus{false, "", std::nullopt, "Service Stopped"}; }

asio::awaitable<AppSettings> read_settings(AppState& state)
{
    auto inner = co_await state.lock();
    co_return inner->settings;
}

asio::awaitable<void> set_receiver(AppState& state, std::shared_ptr<ReceiverHandle> handle)
{
    std::shared_ptr<ReceiverHandle> previous;
    {
        auto inner = co_await state.lock();
        previous = std::exchange(inner->receiver, std::move(handle));
    }
    // A receiver left running would keep announcing a device whose
    // LOCATION no longer answers.
    if (previous)
        co_await previous->stop();
}

asio::awaitable<std::shared_ptr<ReceiverHandle>> take_receiver(AppState& state)
{
    auto inner = co_await state.lock();
    inner->service = stopped_status();
    co_return std::exchange(inner->receiver, nullptr);
}

namespace {

// The steps of a stop and a start; the caller holds the receiver turn.
asio::awaitable<void> stop_in_turn(AppState& state)
{
    auto handle = co_await take_receiver(state);
    if (handle)
        co_await handle->stop();
}

asio::awaitable<Result<AppStateSnapshot>> start_in_turn(std::shared_ptr<AppHandle> app,
                                                         std::shared_ptr<AppState> state, ReceiverServices services)
{
    co_await stop_in_turn(*state);
    const AppSettings settings = co_await read_settings(*state);
    // The receiver's tasks and those its callbacks spawn go into one group,
    // which the receiver handle owns.
    auto tasks = std::make_shared<runtime::TaskGroup>();
    auto hand_offs = std::make_shared<runtime::WorkBacklog>(upnp::HAND_OFF_BACKLOG);
    auto on_media = make_media_event_callback(app, state, std::move(services.media), tasks, hand_offs);
    auto on_status = make_service_status_callback(app, state, tasks);
    auto started = co_await start_renderer(app->executor(), settings.device_name, settings.udn, std::move(on_media),
                                           std::move(on_status), services.list_interfaces, tasks,
                                           services.log ? *services.log : app->log(), std::move(hand_offs));
    if (!started) {
        tasks->abort_all();
        co_return started.error();
    }
    co_await set_receiver(*state, std::move(*started));
    co_await emit_state(*app, *state);
    co_return co_await state->snapshot();
}

}  // namespace

asio::awaitable<void> stop_receiver_service(AppState& state)
{
    auto turn = co_await state.receiver_turn().lock();
    co_await stop_in_turn(state);
}

asio::awaitable<Result<AppStateSnapshot>> start_receiver_service(std::shared_ptr<AppHandle> app,
                                                                std::shared_ptr<AppState> state,
                                                                ReceiverServices services)
{
    auto turn = co_await state->receiver_turn().lock();
    co_return co_await start_in_turn(std::move(app), std::move(state), std::move(services));
}

asio::awaitable<Result<AppStateSnapshot>> restart_receiver_service(std::shared_ptr<AppHandle> app,
                                                                  std::shared_ptr<AppState> state,
                                                                  ReceiverServices services)
{
    // One turn for both steps: no other start can come between them.
    auto turn = co_await state->receiver_turn().lock();
    co_await stop_in_turn(*state);
    co_return co_await start_in_turn(std::move(app), std::move(state), std::move(services));
}

}  // namespace mirava::dlna
