#pragma once
// The command table: the pages' named calls matched to the commands that
// serve them. Transport-independent: the shell and the test harness hand in
// a name, a JSON argument object and a reply callback.
//
// Each subsystem registers its rows with a register_*_commands() function
// (see commands/commands.h). A row resolves its arguments in order through
// CommandArgs; the first that cannot be resolved rejects the call before
// the command runs.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_state/application.h"
#include "base/result.h"

namespace mirava::commands {

// Success: the reply as compact JSON text. Failure: Error::message is the
// rejection text the page receives.
using CommandReply = Result<std::string>;

class CommandArgs {
public:
    CommandArgs(std::string command, boost::json::value args, std::shared_ptr<app_state::Application> app);

    const std::string& command() const { return command_; }

    // The application the call runs in; the call keeps it until it ends.
    const std::shared_ptr<app_state::Application>& app() const { return app_; }

    Result<std::string> text(std::string_view key) const;
    Result<bool> boolean(std::string_view key) const;
    Result<double> number(std::string_view key) const;
    Result<std::optional<double>> number_or_none(std::string_view key) const;
    Result<std::optional<std::string>> text_or_none(std::string_view key) const;
    Result<boost::json::value> object(std::string_view key) const;
    // Any JSON value under the key, for rows that read it themselves.
    Result<boost::json::value> value(std::string_view key) const;

private:
    Error missing(std::string_view key) const;
    Error invalid(std::string_view key, std::string_view expected) const;
    const boost::json::value* find(std::string_view key) const;

    std::string command_;
    boost::json::value args_;
    std::shared_ptr<app_state::Application> app_;
};

using TaskCommand = std::function<boost::asio::awaitable<CommandReply>(CommandArgs&)>;
using InlineCommand = std::function<CommandReply(CommandArgs&)>;

class CommandTable {
public:
    void add_task(std::string name, TaskCommand command);
    void add_inline(std::string name, InlineCommand command);
    bool contains(std::string_view name) const;

    // False for a name the table does not know (nothing is answered then).
    // Otherwise `reply` is called exactly once: inline rows before invoke
    // returns, task rows later from a runtime thread, as tasks of the
    // application's command group.
    bool invoke(std::string_view name, boost::json::value args, std::shared_ptr<app_state::Application> app,
                std::function<void(CommandReply)> reply) const;

private:
    struct Row {
        TaskCommand task;
        InlineCommand inline_command;
    };
    std::map<std::string, Row, std::less<>> rows_;
};

// The reply of a row whose work gave a Result: its error, or the value as
// `write` puts it in JSON.
template <class T, class Write>
CommandReply reply_from(const Result<T>& result, Write write)
{
    if (!result)
        return result.error();
    return write(*result);
}

// Shortcut for rows: resolve an argument or reject with its error.
#define MIRAVA_TRY_ARG(var, expr)      \
    auto var##_result = (expr);        \
    if (!var##_result)                 \
        co_return var##_result.error(); \
    auto var = std::move(*var##_result)

}  // namespace mirava::commands
