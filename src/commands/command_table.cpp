/*
 * Checks a page's JSON arguments and runs the command it names, answering through a callback.
 * CommandArgs looks up a key and gives back a typed value or an error that names the command and
 * the key. The table holds one row per name, with one of two callables filled in, and invoke goes
 * by which one it is: an inline row answers on the calling thread, a task row becomes a coroutine
 * in the application's task group. That coroutine owns its arguments, callable and reply, because
 * it may outlive the call to invoke.
 */
#include "commands/command_table.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "app_state/application.h"
#include "runtime/task_group.h"

namespace mirava::commands {

namespace {

std::string_view json_kind(const boost::json::value& v)
{
    switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "a boolean";
    case boost::json::kind::string: return "a string";
    case boost::json::kind::array: return "an array";
    case boost::json::kind::object: return "an object";
    // JSON numbers come in three kinds here (signed, unsigned and double), and a page need not
    // tell them apart.
    default: return "a number";
    }
}

}  // namespace

CommandArgs::CommandArgs(std::string command, boost::json::value args, std::shared_ptr<app_state::Application> app)
    : command_(std::move(command)), args_(std::move(args)), app_(std::move(app))
{
}

Error CommandArgs::missing(std::string_view key) const
{
    return make_error("command.missing_argument",
                      fmt::format("Command {} is missing its argument {}.", command_, key));
}

Error CommandArgs::invalid(std::string_view key, std::string_view expected) const
{
    const auto* v = find(key);
    return make_error("command.invalid_argument",
                      fmt::format("Command {} got an invalid argument {}: expected {}, found {}.", command_,
                                  key, expected, v ? json_kind(*v) : "nothing"));
}

const boost::json::value* CommandArgs::find(std::string_view key) const
{
    // Arguments that are not a JSON object hold no keys, so each lookup gives null: required
    // arguments are then reported missing, optional ones count as absent. The pointer leads into
    // args_ and is valid only as long as this object.
    const auto* object = args_.if_object();
    return object ? object->if_contains(key) : nullptr;
}

Result<std::string> CommandArgs::text(std::string_view key) const
{
    const auto* v = find(key);
    if (!v)
        return missing(key);
    if (!v->is_string())
        return invalid(key, "a string");
    return std::string(v->get_string());
}

Result<bool> CommandArgs::boolean(std::string_view key) const
{
    const auto* v = find(key);
    if (!v)
        return missing(key);
    if (!v->is_bool())
        return invalid(key, "a boolean");
    return v->get_bool();
}

Result<double> CommandArgs::number(std::string_view key) const
{
    const auto* v = find(key);
    if (!v)
        return missing(key);
    if (!v->is_number())
        return invalid(key, "a number");
    // Integers are converted too, so 5 and 5.0 give the same result; integers beyond 2^53 may be
    // rounded.
    return v->to_number<double>();
}

Result<std::optional<double>> CommandArgs::number_or_none(std::string_view key) const
{
    const auto* v = find(key);
    // An absent key and an explicit null both mean no value; a value of another type is still an
    // error, not treated as none.
    if (!v || v->is_null())
        return std::optional<double>{};
    if (!v->is_number())
        return invalid(key, "a number or null");
    return std::optional<double>(v->to_number<double>());
}

Result<std::optional<std::string>> CommandArgs::text_or_none(std::string_view key) const
{
    const auto* v = find(key);
    if (!v || v->is_null())
        return std::optional<std::string>{};
    if (!v->is_string())
        return invalid(key, "a string or null");
    return std::optional<std::string>(std::string(v->get_string()));
}

Result<boost::json::value> CommandArgs::object(std::string_view key) const
{
    const auto* v = find(key);
    if (!v)
        return missing(key);
    if (!v->is_object())
        return invalid(key, "an object");
    return *v;
}

Result<boost::json::value> CommandArgs::value(std::string_view key) const
{
    const auto* v = find(key);
    if (!v)
        return missing(key);
    return *v;
}

void CommandTable::add_task(std::string name, TaskCommand command)
{
    // Assigning by name means that a second registration of the same name replaces the first, even
    // across the two kinds. The empty second member marks the row as a task for invoke.
    rows_[std::move(name)] = Row{std::move(command), {}};
}

void CommandTable::add_inline(std::string name, InlineCommand command)
{
    rows_[std::move(name)] = Row{{}, std::move(command)};
}

bool CommandTable::contains(std::string_view name) const { return rows_.find(name) != rows_.end(); }

bool CommandTable::invoke(std::string_view name, boost::json::value args, std::shared_ptr<app_state::Application> app,
                          std::function<void(CommandReply)> reply) const
{
    auto it = rows_.find(name);
    if (it == rows_.end())
        return false;
    const Row& row = it->second;
    if (row.inline_command) {
        CommandArgs call(std::string(name), std::move(args), app);
        reply(row.inline_command(call));
        return true;
    }
    auto executor = app->executor();
    runtime::TaskGroup& tasks = app->command_tasks();
    // A copy, because the callable must live as long as the coroutine it starts: a lambda
    // coroutine reads its captures from the lambda object, here kept in the frame of body.
    auto task = row.task;
    // The lambda captures nothing and takes all it needs by value, since parameters move into the
    // coroutine frame while captures would not. Commands receive `call` by reference, and it stays
    // alive there until they end.
    auto body = [](TaskCommand task, CommandArgs call,
                   std::function<void(CommandReply)> reply) -> boost::asio::awaitable<void> {
        CommandReply result = make_error("command.failed", "The command ended unexpectedly.");
        try {
            result = co_await task(call);
        } catch (const std::exception& e) {
            result = make_error("command.failed", e.what());
        }
        // Outside the try block, so an exception thrown by reply is not taken for a failed command
        // and answered a second time.
        reply(std::move(result));
    };
    tasks.spawn(executor, body(std::move(task), CommandArgs(std::string(name), std::move(args), app), std::move(reply)),
                "command " + std::string(name));
    return true;
}

}  // namespace mirava::commands
