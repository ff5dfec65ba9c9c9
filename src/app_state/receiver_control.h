#pragma once
// The receiver as the application runs it: a start reads the settings, wires
// the renderer's callbacks to the media hand-off and keeps the running
// receiver's handle in AppState; a stop takes the handle out and stops it.
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "app_state/media_services.h"
#include "base/result.h"
#include "dlna/receiver_service.h"
#include "models/records.h"
#include "platform/lan_interfaces.h"
#include "runtime/async_mutex.h"

namespace mirava::app_state {
class Application;
class AppState;

// What a receiver start is given besides the settings: where the interface
// list comes from and what the media hand-off uses.
struct ReceiverServices {
    platform::InterfaceLister list_interfaces = platform::list_system_interfaces;
    MediaServices media = default_media_services();
};

class ReceiverControl {
public:
    // `app` owns the control and outlives it; its log is the receiver's.
    ReceiverControl(Application& app, ReceiverServices services);

    // Starts, stops and restarts run one at a time, each to its end, so
    // that the state always names the receiver that runs. A start stops a
    // running receiver first.
    boost::asio::awaitable<Result<models::AppStateSnapshot>> start();
    boost::asio::awaitable<void> stop();
    // One turn for both steps: no other start can come between them.
    boost::asio::awaitable<Result<models::AppStateSnapshot>> restart();

    const MediaServices& media() const { return services_.media; }

private:
    boost::asio::awaitable<void> stop_in_turn();
    boost::asio::awaitable<Result<models::AppStateSnapshot>> start_in_turn();

    Application& app_;
    ReceiverServices services_;
    // Held by a start, stop or restart from its first step to its last.
    // Taken before the state lock, never while holding it.
    runtime::AsyncMutex turn_;
};

// Two of the three short holds of the state lock that start and stop make
// (the third reads the settings). This one stops the receiver it displaces.
boost::asio::awaitable<void> set_receiver(AppState& state, std::shared_ptr<dlna::ReceiverHandle> handle);
// Also sets the stopped status, whether or not a receiver ran.
boost::asio::awaitable<std::shared_ptr<dlna::ReceiverHandle>> take_receiver(AppState& state);

}  // namespace mirava::app_state
