#include "commands/update_commands.h"

#include <unistd.h>

#include <fmt/format.h>

#include "app_state/app_handle.h"
#include "app_state/app_state.h"
#include "commands/command_table.h"
#include "windows_update/updater.h"

namespace mirava {

namespace {

using windows_update::WindowsUpdater;

Result<std::shared_ptr<WindowsUpdater>> updater_of(const CommandArgs& args)
{
    auto app = args.app();
    if (!app)
        return app.error();
    auto updater = (*app)->updater();
    if (!updater)
        return make_error("command.unmanaged_state",
                          fmt::format("Command {} needs the updater, which is not registered yet.", args.command()));
    return updater;
}

CommandReply get_update_context(CommandArgs& args)
{
    auto updater = updater_of(args);
    auto context = updater ? (*updater)->context() : windows_update::build_update_context();
    return windows_update::write_update_context_json(context);
}

boost::asio::awaitable<CommandReply> check_windows_update(CommandArgs& args)
{
    MIRAVA_TRY_ARG(app, args.app());
    MIRAVA_TRY_ARG(updater, updater_of(args));
    co_return reply_from(co_await updater->check(app->executor()), windows_update::write_update_check_json);
}

boost::asio::awaitable<CommandReply> download_and_install_windows_update(CommandArgs& args)
{
    MIRAVA_TRY_ARG(app, args.app());
    MIRAVA_TRY_ARG(updater, updater_of(args));
    MIRAVA_TRY_ARG(raw, args.value("update"));
    auto update = windows_update::read_update_info(raw);
    if (!update)
        co_return make_error("command.invalid_argument",
                             fmt::format("Command {} got an invalid argument update: {}.", args.command(),
                                         update.error().message));
    windows_update::InstallHost host;
    host.resolve_data_dir = [] { return resolve_app_data_dir(); };
    host.executable_path = [] { return windows_update::current_executable_path(); };
    host.process_id = static_cast<long>(::getpid());
    host.exit = [app](int code) { app->exit(code); };
    // Once the helper runs, install() ends the process through app->exit,
    // which does not return: the page's call stays open until the window
    // is gone, and only an error comes back here.
    auto installed = co_await updater->install(app->executor(), std::move(*update), std::move(host));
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

}  // namespace mirava
