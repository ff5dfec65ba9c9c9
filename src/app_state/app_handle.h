#pragma once
// The running application as the core sees it: where tasks run, how events
// reach every window, and the managed state objects that the setup hook
// registered. The shell and the test harness each build one.
#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "outbound_proxy/outbound_proxy.h"
#include "platform/process.h"
#include "runtime/diagnostics_log.h"

namespace mirava {

class AppState;
class TransmuxManager;
class LocalMediaManager;
namespace windows_update {
class WindowsUpdater;
}

class AppHandle {
public:
    struct Hooks {
        // Delivers an event to every window; must not block and never fails.
        std::function<void(std::string_view event, std::string payload_json)> emit;
        // Ends the process at once with the given exit code, from the
        // thread that calls it (see AppHandle::exit); may be empty.
        std::function<void(int code)> exit;
        // The application's resource folder (beside the executable).
        std::filesystem::path resource_dir;
        // The test harness only: received media may be served from this
        // machine's loopback (its fixture servers). The program itself
        // never fetches a cast URL from a local host.
        bool media_from_loopback = false;
    };

    // The log is the one made at start-up; it outlives the handle.
    AppHandle(boost::asio::any_io_executor executor, DiagnosticsLog& log, Hooks hooks)
        : executor_(std::move(executor)), log_(log), hooks_(std::move(hooks))
    {
    }

    boost::asio::any_io_executor executor() const { return executor_; }
    DiagnosticsLog& log() const { return log_; }
    // Every child process the core starts is entered here; they all end
    // when the application does (end_all(), also run on destruction).
    const std::shared_ptr<platform::ChildRegistry>& children() const { return children_; }
    const std::filesystem::path& resource_dir() const { return hooks_.resource_dir; }
    bool media_from_loopback() const { return hooks_.media_from_loopback; }

    // The environment of every ffmpeg started on a received URL: all of its
    // http(s) requests go through the outbound proxy. Without a proxy (it
    // could not be started) they go to a port nothing listens on, so they
    // fail rather than go out unchecked.
    outbound::EnvironmentChanges fetch_environment() const
    {
        if (auto proxy = outbound_proxy())
            return proxy->child_environment();
        return {{"http_proxy", "http://127.0.0.1:0"}, {"no_proxy", std::nullopt}, {"NO_PROXY", std::nullopt}};
    }

    void emit(std::string_view event, std::string payload_json) const
    {
        if (hooks_.emit)
            hooks_.emit(event, std::move(payload_json));
    }
    // Ends the process at once with the code: no reply goes out, no window
    // is closed first and no shutdown work runs. Only the child processes
    // are killed first, so that none outlives the application, and the log's
    // waiting lines are written, so that the last ones are not lost.
    [[noreturn]] void exit(int code) const
    {
        children_->end_all(std::chrono::milliseconds(0));
        log_.flush();
        if (hooks_.exit)
            hooks_.exit(code);
        std::_Exit(code);
    }

    // Managed state, registered once by the setup hook; null before that.
    std::shared_ptr<AppState> state() const { return get(state_); }
    std::shared_ptr<TransmuxManager> transmux() const { return get(transmux_); }
    std::shared_ptr<LocalMediaManager> local_media() const { return get(local_media_); }
    std::shared_ptr<windows_update::WindowsUpdater> updater() const { return get(updater_); }
    std::shared_ptr<outbound::OutboundProxy> outbound_proxy() const { return get(outbound_proxy_); }
    void manage(std::shared_ptr<AppState> s) { set(state_, std::move(s)); }
    void manage(std::shared_ptr<TransmuxManager> t) { set(transmux_, std::move(t)); }
    void manage(std::shared_ptr<LocalMediaManager> l) { set(local_media_, std::move(l)); }
    void manage(std::shared_ptr<windows_update::WindowsUpdater> u) { set(updater_, std::move(u)); }
    void manage(std::shared_ptr<outbound::OutboundProxy> p) { set(outbound_proxy_, std::move(p)); }

private:
    template <class T>
    std::shared_ptr<T> get(const std::shared_ptr<T>& slot) const
    {
        std::lock_guard lock(mutex_);
        return slot;
    }
    template <class T>
    void set(std::shared_ptr<T>& slot, std::shared_ptr<T> value)
    {
        std::lock_guard lock(mutex_);
        slot = std::move(value);
    }

    boost::asio::any_io_executor executor_;
    DiagnosticsLog& log_;
    Hooks hooks_;
    std::shared_ptr<platform::ChildRegistry> children_ = std::make_shared<platform::ChildRegistry>();
    mutable std::mutex mutex_;
    std::shared_ptr<AppState> state_;
    std::shared_ptr<TransmuxManager> transmux_;
    std::shared_ptr<LocalMediaManager> local_media_;
    std::shared_ptr<windows_update::WindowsUpdater> updater_;
    std::shared_ptr<outbound::OutboundProxy> outbound_proxy_;
};

}  // namespace mirava
