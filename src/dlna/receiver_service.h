#pragma once
// Brings the whole DLNA receiver up and takes it down again. It knows
// nothing of the application state: received media and status changes go
// out through the callbacks it is given (app_state/receiver_control.h keeps
// the running receiver's handle in AppState).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dlna/lan_interfaces.h"
#include "upnp/renderer_state.h"
#include "models/records.h"
#include "base/result.h"
#include "runtime/task.h"
#include "runtime/watch.h"

namespace mirava {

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

}  // namespace mirava::dlna
