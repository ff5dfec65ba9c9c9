// The core's own rows: reading the state, the four settings and the
// received-media list.
#include <boost/asio/awaitable.hpp>

#include "app_state/app_state.h"
#include "app_state/application.h"
#include "commands/commands.h"
#include "models/json.h"
#include "models/media_rules.h"
#include "base/text.h"

namespace mirava::commands {

namespace asio = boost::asio;

namespace {

asio::awaitable<CommandReply> get_app_state(CommandArgs& args)
{
    co_return models::write_snapshot_json(co_await args.app()->state().snapshot());
}

// Lock, change one setting, save the whole record, unlock; only a saved
// change is announced.
template <class Change>
asio::awaitable<CommandReply> change_setting(const app_state::Application& app, Change change)
{
    // A reference into the application, which the caller's CommandArgs keeps alive while this
    // coroutine is suspended.
    app_state::AppState& state = app.state();
    // Declared outside the block so that the result of the save outlives the lock, which is
    // released before the state is announced and read again.
    Status saved;
    {
        auto inner = co_await state.lock();
        change(inner->settings);
        saved = state.save_settings(inner->settings);
    }
    if (!saved)
        co_return saved.error();
    co_await app_state::emit_state(app);
    co_return models::write_snapshot_json(co_await state.snapshot());
}

asio::awaitable<CommandReply> set_device_name(CommandArgs& args)
{
    MIRAVA_TRY_ARG(name, args.text("deviceName"));
    co_return co_await change_setting(*args.app(), [&](models::AppSettings& s) {
        // trimmed is a view into name, so it is copied into the setting. "  Den " is stored as
        // "Den"; a name of only white space brings back the default one.
        auto trimmed = trim_unicode_whitespace(name);
        s.device_name = trimmed.empty() ? models::default_settings(args.app()->ids()).device_name : std::string(trimmed);
    });
}

// set_auto_play, set_dark_mode and set_downloads_enabled differ only in the member.
TaskCommand boolean_setting(bool models::AppSettings::*member)
{
    // The returned lambda is itself a coroutine that reads `member` from its closure after it may
    // have been suspended; the table's invoke keeps a copy of the callable until the command ends.
    return [member](CommandArgs& args) -> asio::awaitable<CommandReply> {
        MIRAVA_TRY_ARG(enabled, args.boolean("enabled"));
        co_return co_await change_setting(*args.app(), [&](models::AppSettings& s) { s.*member = enabled; });
    };
}

asio::awaitable<CommandReply> remove_media_item(CommandArgs& args)
{
    MIRAVA_TRY_ARG(id, args.text("id"));
    // Only a reference is taken, as args holds the shared pointer for the whole call.
    const app_state::Application& app = *args.app();
    {
        auto inner = co_await app.state().lock();
        models::remove_received_item(inner->received_items, id);
    }
    // Runs after the block has released the lock. The reply is the current state, whether or not
    // an item had this id.
    co_await app_state::emit_state(app);
    co_return models::write_snapshot_json(co_await app.state().snapshot());
}

}  // namespace

void register_core_commands(CommandTable& table)
{
    // The rows here are tasks because each handler awaits the state, which an inline row cannot
    // do.
    table.add_task("get_app_state", get_app_state);
    table.add_task("set_device_name", set_device_name);
    table.add_task("set_auto_play", boolean_setting(&models::AppSettings::auto_play));
    table.add_task("set_dark_mode", boolean_setting(&models::AppSettings::dark_mode));
    table.add_task("set_downloads_enabled", boolean_setting(&models::AppSettings::downloads_enabled));
    table.add_task("remove_media_item", remove_media_item);
}

}  // namespace mirava::commands
