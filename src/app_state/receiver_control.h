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
#include "runtime/diagnostics_log.h"

namespace mirava {
class AppHandle;
class AppState;
}  // namespace mirava

namespace mirava::dlna {

// What a receiver start is given besides the settings: where the interface
// list comes from, what the media hand-off uses and where the receiver logs.
struct ReceiverServices {
    platform::InterfaceLister list_interfaces = platform::list_system_interfaces;
    MediaServices media = default_media_services();
    // None: the application's log.
    std::shared_ptr<DiagnosticsLog> log;
};

// Starts, stops and restarts run one at a time, each to its end (see
// AppState::receiver_turn), so that the state always names the receiver
// that runs. A start stops a running receiver first.
boost::asio::awaitable<Result<AppStateSnapshot>> start_receiver_service(std::shared_ptr<AppHandle> app,
                                                                       std::shared_ptr<AppState> state,
                                                                       ReceiverServices services);
boost::asio::awaitable<void> stop_receiver_service(AppState& state);
boost::asio::awaitable<Result<AppStateSnapshot>> restart_receiver_service(std::shared_ptr<AppHandle> app,
                                                                         std::shared_ptr<AppState> state,
                                                                         ReceiverServices services);

// The three short holds of the state lock that start and stop make.
boost::asio::awaitable<AppSettings> read_settings(AppState& state);
// Stops the receiver it displaces.
boost::asio::awaitable<void> set_receiver(AppState& state, std::shared_ptr<ReceiverHandle> handle);
// Also sets the stopped status, whether or not a receiver ran.
boost::asio::awaitable<std::shared_ptr<ReceiverHandle>> take_receiver(AppState& state);

ServiceStatus stopped_status();

}  // namespace mirava::dlna
