#pragma once
// The running application: the one owner of what the core keeps for the
// whole run (the log, the shared state, the two session tables, the updater,
// the child processes, the receiver control, the outbound proxy and the
// command tasks), built whole by start() before any command can run and
// ended by shutdown(). The shell and the test harness each start one.
//
// Everything it owns lives as long as it does; what runs on the runtime and
// needs the application keeps it by a shared pointer, so nothing a task
// still holds goes away under it.
#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app_state/app_state.h"
#include "app_state/receiver_control.h"
#include "base/result.h"
#include "outbound_proxy/outbound_proxy.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/uuid.h"
#include "runtime/clock.h"
#include "runtime/diagnostics_log.h"
#include "runtime/runtime.h"
#include "runtime/task_group.h"
#include "windows_update/update_network.h"
#include "windows_update/updater.h"

namespace mirava::app_state {

class TransmuxManager;
class LocalMediaManager;

struct ApplicationOptions {
    // Delivers an event to every window; must not block and never fails.
    std::function<void(std::string_view event, std::string payload_json)> emit;
    // Ends the process at once with the given exit code, from the thread
    // that calls it (see Application::exit); may be empty.
    std::function<void(int code)> exit;
    // The application's resource folder (beside the executable).
    std::filesystem::path resource_dir;
    // The test harness only: received media may be served from this
    // machine's loopback (its fixture servers). The program itself never
    // fetches a cast URL from a local host.
    bool media_from_loopback = false;
    // Where the update check and download go (tests point them at a feed
    // of their own).
    windows_update::UpdateNetwork update_network;
    // What every receiver start uses: the interface list and the media
    // services of the hand-off. An empty prewarm prepares on the
    // application's own stream session table.
    ReceiverServices receiver;
    FolderPolicy folders;
    // The time and ids the core hands out: what times its waits (the state
    // events' fold, the claim windows, the repeat filter, a stream's start),
    // the wall time its records carry and the ids of new items and tasks.
    // Tests hand in their own; the clock outlives the application.
    runtime::Clock* clock = &runtime::steady_clock();
    platform::WallClock wall_clock = platform::system_wall_clock();
    platform::IdSource ids = platform::random_uuids();
};

class Application : public std::enable_shared_from_this<Application> {
public:
    // Start-up: the first log line, the shared state from its files, the
    // session folders of ended runs removed, the outbound proxy, the two
    // session tables and the updater. The error is the text of
    // AppState::load that ends start-up. The application takes `log` only
    // when it starts; a failed start leaves it, with what it logged, to the
    // caller. `runtime` outlives the application, which stops it at
    // shutdown.
    static Result<std::shared_ptr<Application>> start(runtime::Runtime& runtime,
                                                      std::unique_ptr<runtime::DiagnosticsLog>& log,
                                                      ApplicationOptions options);

    // Runs shutdown() if it has not run.
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // The work that must end before the process does, in its order: the
    // receiver stops (its byebyes go out); running downloads stop and keep
    // their partial files, and the list is saved; the child processes end,
    // then the playback sessions; then what remains: the command tasks and
    // the state events' sender are aborted and the runtime finishes what is
    // queued. About 12 s at most.
    // Blocking; call it from outside the runtime. Idempotent.
    void shutdown();

    // Ends the process at once with the code: no reply goes out, no window
    // is closed first and no shutdown work runs. Only the child processes
    // are killed first, so that none outlives the application, and the log's
    // waiting lines are written, so that the last ones are not lost.
    [[noreturn]] void exit(int code) const;

    boost::asio::any_io_executor executor() const { return executor_; }
    runtime::DiagnosticsLog& log() const { return *log_; }
    AppState& state() const { return *state_; }
    TransmuxManager& transmux() const { return *transmux_; }
    LocalMediaManager& local_media() const { return *local_media_; }
    windows_update::WindowsUpdater& updater() const { return *updater_; }
    ReceiverControl& receiver() const { return *receiver_; }
    // Every child process the core starts is entered here; they all end at
    // shutdown (and when the application exits).
    const std::shared_ptr<platform::ChildRegistry>& children() const { return children_; }
    // The command tasks; shutdown aborts the ones still running.
    runtime::TaskGroup& command_tasks() const { return *command_tasks_; }

    const std::filesystem::path& resource_dir() const { return options_.resource_dir; }
    bool media_from_loopback() const { return options_.media_from_loopback; }
    const FolderPolicy& folders() const { return options_.folders; }
    runtime::Clock& clock() const { return *options_.clock; }
    const platform::WallClock& wall_clock() const { return options_.wall_clock; }
    const platform::IdSource& ids() const { return options_.ids; }

    // The environment of every ffmpeg started on a received URL: all of its
    // http(s) requests go through the outbound proxy. Without a proxy (it
    // could not be started) they go to a port nothing listens on, so they
    // fail rather than go out unchecked.
    const outbound_proxy::EnvironmentChanges& fetch_environment() const { return fetch_environment_; }

    void emit(std::string_view event, std::string payload_json) const;

private:
    Application(runtime::Runtime& runtime, std::unique_ptr<runtime::DiagnosticsLog> log,
                std::shared_ptr<AppState> state, ApplicationOptions options);

    runtime::Runtime& runtime_;
    // The outbound proxy's own thread: a relayed request's steps (its head,
    // the transfer, every piece of the body) then follow one another on it,
    // where on the shared runtime each hand-off woke another thread.
    std::unique_ptr<runtime::Runtime> proxy_runtime_ = std::make_unique<runtime::Runtime>(1);
    boost::asio::any_io_executor executor_;
    ApplicationOptions options_;
    // Ends last: every line logged until the runtime has stopped is written.
    std::unique_ptr<runtime::DiagnosticsLog> log_;
    std::shared_ptr<platform::ChildRegistry> children_ = std::make_shared<platform::ChildRegistry>();
    std::shared_ptr<AppState> state_;
    std::shared_ptr<outbound_proxy::OutboundProxy> outbound_proxy_;
    outbound_proxy::EnvironmentChanges fetch_environment_;
    std::shared_ptr<TransmuxManager> transmux_;
    std::shared_ptr<LocalMediaManager> local_media_;
    std::shared_ptr<windows_update::WindowsUpdater> updater_;
    std::shared_ptr<ReceiverControl> receiver_;
    std::unique_ptr<runtime::TaskGroup> command_tasks_ = std::make_unique<runtime::TaskGroup>();
    bool shut_down_ = false;
};

}  // namespace mirava::app_state
