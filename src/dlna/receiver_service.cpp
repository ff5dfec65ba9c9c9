/*
 * Starts and stops the DLNA receiver. start_renderer collects the LAN addresses, binds one HTTP
 * listener and opens an SSDP responder per address; only when these are in place does it build a
 * ReceiverHandle and spawn tasks, so a failed start leaves no task behind. The tasks go into one
 * shared TaskGroup and are handed the same shutdown watch. stop() sets that watch, waits a moment
 * and then aborts the group, while the destructor goes straight to the abort.
 */
#include "dlna/receiver_service.h"

// g++ 12 reports a false mismatched new/delete on Asio's coroutine frames
// (its frames use their own operator new and delete in pairs).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "dlna/ssdp_responder.h"
#include "platform/sockets.h"
#include "runtime/select.h"
#include "upnp/http_server.h"
#include "upnp/http_text.h"

namespace mirava::dlna {

namespace {

// The first stop lasts at least this long, because the sleep runs its full time even when the
// tasks end sooner.
constexpr std::chrono::milliseconds STOP_GRACE_DELAY{150};
// A stop waits this long for aborted tasks to end before it gives up on them.
constexpr std::chrono::seconds STOP_WAIT_LIMIT{2};

}  // namespace

ReceiverHandle::ReceiverHandle(boost::asio::any_io_executor executor, upnp::SharedRendererState renderer,
                               std::shared_ptr<runtime::TaskGroup> tasks, runtime::DiagnosticsLog& log,
                               dlna::SessionSources sources)
    : executor_(std::move(executor)),
      renderer_(std::move(renderer)),
      tasks_(std::move(tasks)),
      log_(log),
      sources_(std::move(sources))
{
    // The watch must exist before serve_http or serve_ssdp runs, as both pass shutdown_rx_ on to
    // the tasks they spawn. It starts at false, and stop() is what sends true.
    auto [tx, rx] = runtime::make_watch<bool>(false);
    shutdown_ = std::move(tx);
    shutdown_rx_ = std::move(rx);
}

// A destructor cannot co_await, so it neither signals nor waits. The group is held by shared_ptr
// and can outlive this handle.
ReceiverHandle::~ReceiverHandle() { tasks_->abort_all(); }

// Returns as soon as the server task is spawned; the accept loop then runs on executor_ until the
// shutdown watch or an abort ends it.
void ReceiverHandle::serve_http(boost::asio::ip::tcp::acceptor acceptor, upnp::MediaEventCallback on_media,
                                upnp::HttpServerLimits limits, std::shared_ptr<runtime::WorkBacklog> hand_offs)
{
    // renderer_ and tasks_ are passed without a move because the handle still needs them:
    // renderer() and tasks() hand them out, and stop() aborts the same group that the service
    // uses.
    upnp::HttpService service{renderer_, std::move(on_media), tasks_, log_, limits, sources_.clock,
                              sources_.ids, upnp::connect_notify_socket};
    service.hand_offs = std::move(hand_offs);
    service.wall_clock = sources_.wall_clock;
    tasks_->spawn(executor_, upnp::run_http_server(std::move(acceptor), std::move(service), shutdown_rx_),
                  "upnp http server");
}

boost::asio::awaitable<void> ReceiverHandle::stop()
{
    // The group itself records an earlier stop, so no separate flag is kept: a call that finds it
    // closed skips the signal, the grace time and the wait.
    if (tasks_->closed())
        co_return;
    // Signal, sleep, abort must stay in this order. Aborting first would end the announcers before
    // they could send their byebyes.
    shutdown_.send(true);
    co_await sources_.clock.sleep_for(STOP_GRACE_DELAY);
    tasks_->abort_all();
    // The index tells which side finished first: 0 when all tasks ended, 1 when the time limit ran
    // out. With 150 ms of grace and a 2 s limit, a stop takes about 2.15 s at worst, and a timeout
    // is only logged, not returned as an error.
    auto waited = co_await runtime::select(tasks_->wait(), sources_.clock.sleep_for(STOP_WAIT_LIMIT));
    if (waited.index() == 1)
        log_.append(fmt::format("DLNA receiver stop left tasks running count={}", tasks_->running()));
}

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::uint16_t HTTP_PORT_RANGE_FIRST = 8199;
constexpr std::uint16_t HTTP_PORT_RANGE_LAST = 8219;

// Keeps the port number beside the acceptor because the responders, the status callback and the
// log need it as well as the HTTP server.
struct HttpListener {
    tcp::acceptor acceptor;
    std::uint16_t port = 0;
};

// A listener that child processes never inherit; SO_REUSEADDR lets a
// restart bind the port again while old connections are in TIME_WAIT.
Result<tcp::acceptor> bind_port(asio::any_io_executor executor, std::uint16_t port)
{
    auto acceptor = platform::open_tcp_listener(executor, tcp::endpoint(asio::ip::address_v4::any(), port),
                                                {.reuse_address = true, .backlog = 128});
    if (!acceptor)
        return make_error("dlna.http_bind", os_error_text(acceptor.error().value()));
    return std::move(*acceptor);
}

std::string join_addresses(const std::vector<platform::InterfaceAddress>& list)
{
    std::vector<std::string> addresses;
    for (const auto& entry : list)
        addresses.push_back(entry.address.to_string());
    return join(addresses, ",");
}

// The first port of 8199..8219 that binds on 0.0.0.0; the error names the
// last failure.
Result<HttpListener> bind_http_listener(asio::any_io_executor executor, runtime::DiagnosticsLog& log)
{
    Error last;
    // Both ends are included, which gives 21 tries. If 8199 and 8200 are taken, two failures are
    // logged and 8201 is returned; only when all 21 fail does the loop end, with `last` holding
    // the error for 8219.
    for (std::uint32_t port = HTTP_PORT_RANGE_FIRST; port <= HTTP_PORT_RANGE_LAST; ++port) {
        auto acceptor = bind_port(executor, static_cast<std::uint16_t>(port));
        if (acceptor) {
            log.append(fmt::format("DLNA HTTP bind port={}", port));
            return HttpListener{std::move(*acceptor), static_cast<std::uint16_t>(port)};
        }
        log.append(fmt::format("DLNA HTTP bind failed port={} error={}", port, acceptor.error().message));
        last = acceptor.error();
    }
    return make_error("dlna.http_port", fmt::format("No HTTP port available: {}", last.message));
}

}  // namespace

// The body has no co_await, so once started it runs through without suspending. list_interfaces
// must stay alive until then, and log for as long as the returned handle, which keeps a reference
// to it.
asio::awaitable<Result<std::shared_ptr<ReceiverHandle>>> start_renderer(
    asio::any_io_executor executor, std::string device_name, std::string udn, upnp::MediaEventCallback on_media,
    upnp::ServiceStatusCallback on_status, const platform::InterfaceLister& list_interfaces,
    std::shared_ptr<runtime::TaskGroup> tasks, runtime::DiagnosticsLog& log,
    std::shared_ptr<runtime::WorkBacklog> hand_offs, SessionSources sources)
{
    auto listed = list_interfaces ? list_interfaces() : Result<std::vector<platform::InterfaceAddress>>{};
    // A failed enumeration counts as no address; its reason is kept here.
    if (!listed)
        log.append(fmt::format("DLNA interface listing failed error={}", listed.error().message));
    const auto lan = platform::collect_lan_ipv4(listed ? *listed : std::vector<platform::InterfaceAddress>{});
    log.append(fmt::format("DLNA start requested deviceName={} udn={} interfaces={}", cut_for_log(device_name),
                           cut_for_log(udn), join_addresses(lan)));
    if (lan.empty()) {
        log.append("DLNA start failed no LAN IPv4 address");
        co_return make_error("dlna.no_lan", "No LAN IPv4 address was found.");
    }
    // The first address is what the status and the ready line show; the responders each advertise
    // their own.
    const auto primary = lan.front().address;

    // The listener comes before the responders because its port goes into the LOCATION they send.
    auto listener = bind_http_listener(executor, log);
    if (!listener)
        co_return listener.error();

    auto renderer = upnp::make_shared_renderer_state(executor, upnp::initial_renderer_state(device_name, udn));
    std::vector<std::shared_ptr<SsdpResponder>> responders;
    // An interface whose socket fails yields null and is left out, so two working interfaces out
    // of three still give a running receiver. Each responder gets the whole LAN list, since
    // searches are checked against all its subnets.
    for (const auto& entry : lan)
        if (auto responder = open_interface_responder(executor, entry.address, listener->port, udn, lan, log, sources))
            responders.push_back(std::move(responder));
    if (responders.empty()) {
        log.append("DLNA start failed no SSDP multicast socket");
        co_return make_error("dlna.no_ssdp",
                             "No SSDP multicast socket could be opened. Check Windows network permissions, firewall "
                             "settings, and whether another receiver is using UDP 1900.");
    }

    // Both the pointer and the function it holds may be empty. The listener is already open here,
    // so a client that connects before the accept loop runs waits in the backlog.
    if (on_status && *on_status)
        (*on_status)(models::ServiceStatus{true, primary.to_string(), listener->port, "Service Running"});
    log.append(fmt::format("DLNA HTTP listener ready location=http://{}:{}/description.xml responders={}",
                           primary.to_string(), listener->port, responders.size()));

    auto handle =
        std::make_shared<ReceiverHandle>(executor, std::move(renderer), std::move(tasks), log, std::move(sources));
    // From here the handle owns running tasks. The caller must keep the returned pointer, because
    // dropping the last one aborts them.
    handle->serve_http(std::move(listener->acceptor), std::move(on_media), {}, std::move(hand_offs));
    for (auto& responder : responders)
        handle->serve_ssdp(std::move(responder));
    co_return handle;
}

}  // namespace mirava::dlna
