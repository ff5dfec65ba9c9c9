#pragma once
// The shell's own commands ("plugin:" + module + "|" + command): events,
// window operations, new windows, the application's identity and the opener.
// Each is allowed only where the capabilities grant it to the calling
// window; window operations act on the caller's own window, whatever label
// the arguments name. GTK thread only.
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "runtime/diagnostics_log.h"
#include "shell/app_config.h"
#include "shell/opener.h"
#include "shell/page_bridge.h"

namespace mirava::shell {

struct PageWindow;

// What the commands need of the shell that holds the windows.
class PluginHost {
public:
    virtual Status open_window(const WindowConfig& config) = 0;
    virtual std::vector<std::string> window_labels() const = 0;
    // To every window, or to the one labelled `label`.
    virtual void emit(std::optional<std::string_view> label, const std::string& event, std::string_view payload_json) = 0;
    // Unique among every window's listeners.
    virtual std::int64_t next_listener_id() = 0;
    // Runs `action` once the page's call is done, if its window is still the
    // same one by then.
    virtual void after_call(const PageWindow& w, void (*action)(PageWindow&)) = 0;

protected:
    ~PluginHost() = default;
};

class PluginCommands {
public:
    // Each outlives the table.
    struct Deps {
        const AppContext& context;
        const Opener& opener;
        PluginHost& host;
        runtime::DiagnosticsLog& log;
    };

    explicit PluginCommands(Deps deps) : deps_(deps) {}

    // `local`: the caller's page is one of the application's own.
    Result<boost::json::value> run(PageWindow& caller, const PageCall& call, bool local) const;

private:
    Deps deps_;
};

}  // namespace mirava::shell
