/*
 * Serves the page's playback commands with the application's two playback managers. A prepare body
 * reads its arguments, awaits its manager's work and hands the result to a JSON writer that both
 * kinds of session share. The stop commands are two instances of one template, told apart by the
 * manager they reach.
 */
#include "commands/playback_commands.h"

// g++ 12 reports a false mismatched new/delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app_state/application.h"
#include "app_state/local_media_manager.h"
#include "app_state/transmux_manager.h"
#include "commands/command_table.h"
#include "models/json.h"

namespace mirava::commands {

namespace {

boost::asio::awaitable<CommandReply> prepare_stream_playback(CommandArgs& args)
{
    MIRAVA_TRY_ARG(url, args.text("url"));
    MIRAVA_TRY_ARG(stream_kind, args.text_or_none("streamKind"));
    // A call without streamKind goes on as unknown, so the manager is given a kind in either case.
    const models::StreamKind kind = stream_kind ? models::stream_kind_from_page(*stream_kind)
                                                : models::StreamKind::unknown;
    co_return reply_from(co_await args.app()->transmux().start(std::move(url), kind),
                         models::write_prepared_stream_json);
}

boost::asio::awaitable<CommandReply> prepare_local_media_playback(CommandArgs& args)
{
    MIRAVA_TRY_ARG(url, args.text("url"));
    co_return reply_from(co_await args.app()->local_media().prepare(std::move(url)),
                         models::write_prepared_stream_json);
}

// Both kinds of session stop alike: the application's table named by the
// row, then its session with the id (an unknown id is no error).
template <class Manager>
using ManagerOf = Manager& (app_state::Application::*)() const;

// The accessor is a template argument, so each instance is a plain function that the command table
// can take as a row. With &Application::transmux, the call below amounts to
// args.app()->transmux().stop(id).
template <class Manager, ManagerOf<Manager> manager>
boost::asio::awaitable<CommandReply> stop_playback(CommandArgs& args)
{
    MIRAVA_TRY_ARG(id, args.text("id"));
    co_await ((*args.app()).*manager)().stop(std::move(id));
    // A reply is JSON text, so a command without a result answers the literal null.
    co_return std::string("null");
}

constexpr auto stop_stream_playback = stop_playback<app_state::TransmuxManager, &app_state::Application::transmux>;
constexpr auto stop_local_media_playback = stop_playback<app_state::LocalMediaManager, &app_state::Application::local_media>;

}  // namespace

void register_playback_commands(CommandTable& table)
{
    table.add_task("prepare_stream_playback", prepare_stream_playback);
    // Both names run one body, so a session prepared under either can be stopped under either.
    table.add_task("prepare_flv_playback", prepare_stream_playback);
    table.add_task("stop_stream_playback", stop_stream_playback);
    table.add_task("stop_flv_playback", stop_stream_playback);
    table.add_task("prepare_local_media_playback", prepare_local_media_playback);
    table.add_task("stop_local_media_playback", stop_local_media_playback);
}

}  // namespace mirava::commands
