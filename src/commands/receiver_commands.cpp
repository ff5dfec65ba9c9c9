/*
 * Answers start, stop and restart of the receiver with a snapshot of the application's state, and
 * a page's playback report with whether it was accepted. Start and restart get their snapshot from
 * the receiver control, or an error in its place; stop reads it from the shared state.
 */
#include "commands/receiver_commands.h"

#include "app_state/app_state.h"
#include "app_state/application.h"
#include "app_state/player_report.h"
#include "models/json.h"

namespace mirava::commands {

namespace asio = boost::asio;

namespace {

CommandReply snapshot_reply(const models::AppStateSnapshot& snapshot) { return models::write_snapshot_json(snapshot); }

CommandReply start_reply(Result<models::AppStateSnapshot> started)
{
    // The result may be dereferenced only when it holds a value; an error becomes the reply as it
    // is.
    if (!started)
        return started.error();
    return snapshot_reply(*started);
}

}  // namespace

void register_receiver_commands(CommandTable& table)
{
    table.add_task("start_receiver", [](CommandArgs& args) -> asio::awaitable<CommandReply> {
        co_return start_reply(co_await args.app()->receiver().start());
    });
    table.add_task("stop_receiver", [](CommandArgs& args) -> asio::awaitable<CommandReply> {
        const auto& app = args.app();
        // The stop is awaited before the snapshot is read; the other way round, the page would be
        // shown the state from before the stop.
        co_await app->receiver().stop();
        co_return snapshot_reply(co_await app->state().snapshot());
    });
    table.add_task("restart_receiver", [](CommandArgs& args) -> asio::awaitable<CommandReply> {
        co_return start_reply(co_await args.app()->receiver().restart());
    });
    table.add_task("report_player_state", [](CommandArgs& args) -> asio::awaitable<CommandReply> {
        MIRAVA_TRY_ARG(url, args.text("url"));
        MIRAVA_TRY_ARG(playback_state, args.text("playbackState"));
        MIRAVA_TRY_ARG(position, args.number("positionSeconds"));
        // Of the four arguments only the duration may be missing; it is then passed on as an empty
        // value.
        MIRAVA_TRY_ARG(duration, args.number_or_none("durationSeconds"));
        const auto& app = args.app();
        const bool accepted = co_await app_state::report_player_state(app->state(), std::move(url),
                                                                      std::move(playback_state), position, duration,
                                                                      app->log());
        co_return std::string(accepted ? "true" : "false");
    });
}

}  // namespace mirava::commands
