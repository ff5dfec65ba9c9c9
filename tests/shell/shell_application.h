#pragma once
// The application a test's shell starts at its setup, as the program's shell
// does: with the shell's hooks and its log, its files in a folder of the
// test program's own.
#include <functional>
#include <memory>

#include "app_state/application.h"
#include "shell/shell.h"
#include "support/test_application.h"

namespace mirava::testing {

// `shell` gives the shell when the setup runs (it exists by then); `log` is
// the shell's, which the application takes; `started` is set to the
// application. `options` may add to what the program's shell gives.
template <class ShellOf>
std::function<Result<std::shared_ptr<app_state::Application>>()> shell_setup(
    runtime::Runtime& runtime, ShellOf shell, std::unique_ptr<runtime::DiagnosticsLog>& log,
    std::shared_ptr<app_state::Application>& started, app_state::ApplicationOptions options = {})
{
    return [&runtime, shell, &log, &started, options]() mutable -> Result<std::shared_ptr<app_state::Application>> {
        shell::Shell& s = shell();
        options.emit = s.emit_hook();
        options.exit = s.exit_hook();
        options.folders = folders_in(test_folder());
        auto app = app_state::Application::start(runtime, log, std::move(options));
        if (app)
            started = *app;
        return app;
    };
}

}  // namespace mirava::testing
