/*
 * Gives a page the update context, checks for an update and installs the one the page passes in.
 * The context is answered inline, while the check and the install are coroutines that await the
 * updater on the application's executor. The install reaches the data folder, the executable's
 * path and the process's exit through callbacks set up here.
 */
#include "commands/update_commands.h"

#include <unistd.h>

#include <fmt/format.h>

#include "app_state/app_state.h"
#include "app_state/application.h"
#include "commands/command_table.h"
#include "windows_update/updater.h"

namespace mirava::commands {

namespace {

CommandReply get_update_context(CommandArgs& args)
{
    return windows_update::write_update_context_json(args.app()->updater().context());
}

boost::asio::awaitable<CommandReply> check_windows_update(CommandArgs& args)
{
    const auto& app = args.app();
    co_return reply_from(co_await app->updater().check(app->executor()), windows_update::write_update_check_json);
}

boost::asio::awaitable<CommandReply> download_and_install_windows_update(CommandArgs& args)
{
    // The update comes as raw JSON and is parsed before the updater is called, so a malformed one
    // ends as an invalid argument and starts nothing.
    MIRAVA_TRY_ARG(raw, args.value("update"));
    const auto& app = args.app();
    auto update = windows_update::read_update_info(raw);
    if (!update)
        co_return make_error("command.invalid_argument",
                             fmt::format("Command {} got an invalid argument update: {}.", args.command(),
                                         update.error().message));
    windows_update::InstallHost host;
    // Capturing by copy copies the handle, although `app` is a reference here, so the callbacks do
    // not depend on `args`.
    host.resolve_data_dir = [app] { return app->folders().data_dir(); };
    host.executable_path = [] { return windows_update::current_executable_path(); };
    host.process_id = static_cast<long>(::getpid());
    host.exit = [app](int code) { app->exit(code); };
    // Once the helper runs, install() ends the process through app->exit,
    // which does not return: the page's call stays open until the window
    // is gone, and only an error comes back here.
    auto installed = co_await app->updater().install(app->executor(), std::move(*update), std::move(host));
    // error() may be read only from a failed result, so a success must not reach the return below.
    if (installed)
        app->exit(0);
    co_return installed.error();
}

}  // namespace

void register_update_commands(CommandTable& table)
{
    table.add_inline("get_update_context", get_update_context);
    table.add_task("check_windows_update", check_windows_update);
    table.add_task("download_and_install_windows_update", download_and_install_windows_update);
}

}  // namespace mirava::commands
