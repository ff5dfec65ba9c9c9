#pragma once
// Brings the whole DLNA receiver up and takes it down again. The renderer
// layer (start_renderer) knows nothing of the application state; the
// application layer (start_receiver_service, stop_receiver_service) keeps
// the running receiver's handle in AppState and reports its status.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dlna/lan_interfaces.h"
#include "dlna/media_services.h"
#include "dlna/renderer_state.h"
#include "models/records.h"
#include "runtime/result.h"
#include "runtime/task.h"
#include "runtime/watch.h"

namespace mirava {

class AppHandle;
class AppState;

// The running receiver, kept in AppStateInner::receiver.
struct ReceiverHandle {
    // The HTTP accept loop first, then per responder its search listener
    // and its announcer.
    std::vector<runtime::TaskHandle> tasks;
    runtime::WatchSender<bool> shutdown;
    dlna::SharedRendererState renderer;

    // Signals the tasks, gives them the grace time (the announcers' byebyes
    // go out in it), then aborts them.
    boost::asio::awaitable<void> stop();
};

}  // namespace mirava

namespace mirava::dlna {

inline constexpr std::uint16_t http_port_first = 8199;
inline constexpr std::uint16_t http_port_last = 8219;
inline constexpr std::chrono::milliseconds stop_grace_delay{150};

// What a receiver start is given besides the settings: where the interface
// list comes from and what the media hand-off uses.
struct ReceiverServices {
    InterfaceLister list_interfaces = list_system_interfaces;
    MediaServices media = default_media_services();
};

struct HttpListener {
    boost::asio::ip::tcp::acceptor acceptor;
    std::uint16_t port = 0;
};

// The first port of 8199..8219 that binds on 0.0.0.0; the error names the
// last failure.
Result<HttpListener> bind_http_listener(boost::asio::any_io_executor executor, DiagnosticsLog& log);

boost::asio::awaitable<Result<std::shared_ptr<ReceiverHandle>>> start_renderer(
    boost::asio::any_io_executor executor, std::string device_name, std::string udn, MediaEventCallback on_media,
    ServiceStatusCallback on_status, const InterfaceLister& list_interfaces, DiagnosticsLog& log);

boost::asio::awaitable<Result<AppStateSnapshot>> start_receiver_service(std::shared_ptr<AppHandle> app,
                                                                       std::shared_ptr<AppState> state,
                                                                       ReceiverServices services);
boost::asio::awaitable<void> stop_receiver_service(AppState& state);

// The three short holds of the state lock that start and stop make.
boost::asio::awaitable<AppSettings> read_settings(AppState& state);
boost::asio::awaitable<void> set_receiver(AppState& state, std::shared_ptr<ReceiverHandle> handle);
// Also sets the stopped status, whether or not a receiver ran.
boost::asio::awaitable<std::shared_ptr<ReceiverHandle>> take_receiver(AppState& state);

ServiceStatus stopped_status();

}  // namespace mirava::dlna
