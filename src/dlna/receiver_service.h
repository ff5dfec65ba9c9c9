#pragma once
// Brings the whole DLNA receiver up and takes it down again. It knows
// nothing of the application state: received media and status changes go
// out through the callbacks it is given (app_state/receiver_control.h keeps
// the running receiver's handle in AppState).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "dlna/ssdp_responder.h"
#include "models/records.h"
#include "platform/lan_interfaces.h"
#include "runtime/diagnostics_log.h"
#include "runtime/task_group.h"
#include "runtime/watch.h"
#include "upnp/http_server.h"
#include "upnp/renderer_state.h"

namespace mirava::dlna {

// The running receiver, kept in AppStateInner::receiver. It owns every task
// the receiver runs: per responder its search listener and announcer, the
// HTTP accept loop, each connection and each event NOTIFY, and the media
// hand-off tasks its callbacks spawn (into tasks()).
class ReceiverHandle {
public:
    ReceiverHandle(boost::asio::any_io_executor executor, upnp::SharedRendererState renderer,
                   std::shared_ptr<runtime::TaskGroup> tasks, runtime::DiagnosticsLog& log,
                   dlna::SessionSources sources = {});
    // Aborts whatever still runs; only stop() lets the byebyes go out.
    ~ReceiverHandle();
    ReceiverHandle(const ReceiverHandle&) = delete;
    ReceiverHandle& operator=(const ReceiverHandle&) = delete;

    const upnp::SharedRendererState& renderer() const { return renderer_; }
    const std::shared_ptr<runtime::TaskGroup>& tasks() const { return tasks_; }

    // The HTTP server on `acceptor`, with these callbacks, in this
    // receiver's tasks.
    void serve_http(boost::asio::ip::tcp::acceptor acceptor, upnp::MediaEventCallback on_media,
                    upnp::HttpServerLimits limits = {}, std::shared_ptr<runtime::WorkBacklog> hand_offs = nullptr);
    // The responder's listener and announcer, on one strand: they share
    // the responder's socket.
    template <class Socket>
    void serve_ssdp(std::shared_ptr<dlna::BasicSsdpResponder<Socket>> responder)
    {
        // Asio sockets are not safe for concurrent use: the two tasks that
        // share this socket run on one strand.
        const boost::asio::any_io_executor strand = boost::asio::make_strand(executor_);
        tasks_->spawn(strand, dlna::run_ssdp_search_listener(responder, shutdown_rx_), "ssdp search listener");
        tasks_->spawn(strand, dlna::run_ssdp_announcer(std::move(responder), shutdown_rx_), "ssdp announcer");
    }

    // Signals the tasks, gives them the grace time (the announcers' byebyes
    // go out in it), then aborts what is left and waits until every task
    // has ended. Later calls return at once.
    boost::asio::awaitable<void> stop();

private:
    boost::asio::any_io_executor executor_;
    upnp::SharedRendererState renderer_;
    std::shared_ptr<runtime::TaskGroup> tasks_;
    runtime::DiagnosticsLog& log_;
    dlna::SessionSources sources_;
    runtime::WatchSender<bool> shutdown_;
    runtime::WatchReceiver<bool> shutdown_rx_;
};

// `tasks` is where the receiver's tasks go; the caller's callbacks may
// spawn into it too, so that a stop ends their work as well. `hand_offs`
// counts the media events `on_media` handed on and not yet done (see
// upnp::HttpService). `sources` are the clock and ids of every session the
// receiver runs.
boost::asio::awaitable<Result<std::shared_ptr<ReceiverHandle>>> start_renderer(
    boost::asio::any_io_executor executor, std::string device_name, std::string udn, upnp::MediaEventCallback on_media,
    upnp::ServiceStatusCallback on_status, const platform::InterfaceLister& list_interfaces,
    std::shared_ptr<runtime::TaskGroup> tasks, runtime::DiagnosticsLog& log,
    std::shared_ptr<runtime::WorkBacklog> hand_offs = nullptr, SessionSources sources = {});

}  // namespace mirava::dlna
