// mirava-harness: runs the core (the application, its command table and its
// events) with a stand-in for the shell.
//
// stdin:  one JSON value a line, {"id":N,"cmd":"name","args":{...}}
// stdout: {"id":N,"ok":<reply>} or {"id":N,"err":"<text>"} for each call
//         (a line nested deeper than the shell's limit gets an error with
//         id null),
//         {"event":"<name>","payload":<payload>} for each event sent to the
//         windows; one JSON value a line, flushed.
// End of input waits for the calls in flight, then the application shuts
// down (the receiver stops and its byebyes go out, the downloads stop, the
// child processes end), then exits 0.
//
// One call is the harness's own, for tests that need received media without
// a phone: {"cmd":"harness_receive","args":{"url":U,"title":T}} lists an item
// as a cast would (de-duplicated by its key) and replies with it.
//
// Options (tests only): --update-feed URL points the update check at a test
// feed, --update-ca FILE trusts that CA certificate besides the system's.
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app_state/app_state.h"
#include "app_state/application.h"
#include "commands/commands.h"
#include "models/json.h"
#include "models/json_value.h"
#include "models/media_rules.h"
#include "runtime/diagnostics_log.h"
#include "runtime/runtime.h"

namespace {

class Output {
public:
    void line(const std::string& text)
    {
        std::lock_guard lock(mutex_);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

private:
    std::mutex mutex_;
};

class InFlight {
public:
    void begin()
    {
        std::lock_guard lock(mutex_);
        ++count_;
    }
    void end()
    {
        std::lock_guard lock(mutex_);
        if (--count_ == 0)
            idle_.notify_all();
    }
    void wait_idle()
    {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [&] { return count_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    int count_ = 0;
};

std::string id_text(const boost::json::object& request)
{
    const auto* id = request.if_contains("id");
    return id ? mirava::models::write_json_value(*id) : "null";
}

// The text under `key` of an argument object, if there is one.
std::optional<std::string> text_member(const boost::json::value& args, std::string_view key)
{
    const auto* object = args.if_object();
    const auto* v = object ? object->if_contains(key) : nullptr;
    if (!v || !v->is_string())
        return std::nullopt;
    return std::string(v->get_string());
}

// The received list as the remote-play task leaves it after a cast.
std::string receive_item(mirava::app_state::Application& app, const boost::json::value& args)
{
    using namespace mirava;
    auto url = text_member(args, "url").value_or(std::string());
    std::optional<std::string> title = text_member(args, "title");
    auto work = [](app_state::AppState& state,
                   models::CastMediaItem item) -> boost::asio::awaitable<models::CastMediaItem> {
        const auto key = models::media_key(item);
        {
            auto inner = co_await state.lock();
            models::insert_received_item(inner->received_items, inner->downloads, item, key);
            item = inner->received_items.front();
        }
        co_return item;
    };
    auto item = boost::asio::co_spawn(app.executor(), work(app.state(), models::new_received_item(url, title, app.ids(), app.wall_clock())),
                                      boost::asio::use_future)
                    .get();
    return models::write_item_json(item);
}

// The update options a test gives on the command line; nullopt when none.
std::optional<mirava::windows_update::UpdateNetwork> update_network_from(int argc, char** argv)
{
    std::optional<mirava::windows_update::UpdateNetwork> network;
    for (int i = 1; i + 1 < argc; ++i) {
        std::string option = argv[i];
        if (option != "--update-feed" && option != "--update-ca")
            continue;
        if (!network)
            network.emplace();
        if (option == "--update-feed")
            network->feed_url = argv[++i];
        else
            network->extra_ca_file = argv[++i];
    }
    return network;
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace mirava;
    Output out;
    auto log = std::make_unique<runtime::DiagnosticsLog>(
        runtime::DiagnosticsLog::Options{.file = runtime::diagnostics_log_path()});
    runtime::Runtime rt;

    app_state::ApplicationOptions options;
    options.emit = [&out](std::string_view event, std::string payload) {
        out.line("{\"event\":" + models::json_quote(event) + ",\"payload\":" + payload + "}");
    };
    // The lines already written reach the test; nothing else runs.
    options.exit = [](int code) {
        std::fflush(stdout);
        ::_exit(code);
    };
    options.resource_dir = std::filesystem::current_path();
    // Tests that serve their media from 127.0.0.1 say so; every other run
    // refuses local hosts for received media as the program does.
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--media-from-loopback")
            options.media_from_loopback = true;
    if (auto network = update_network_from(argc, argv))
        options.update_network = std::move(*network);

    auto started = app_state::Application::start(rt, log, std::move(options));
    if (!started) {
        std::fprintf(stderr, "Failed to setup app: %s\n", started.error().message.c_str());
        return 101;
    }
    const std::shared_ptr<app_state::Application> app = std::move(*started);

    const commands::CommandTable table = commands::build_command_table();
    InFlight in_flight;
    std::string text;
    while (std::getline(std::cin, text)) {
        if (text.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        // The parser and what copies its values recurse: a line nested past
        // the shell's own limit is refused before it is parsed.
        if (models::json_nests_deeper_than(text)) {
            out.line("{\"id\":null,\"err\":" +
                     models::json_quote(fmt::format("The request line nests deeper than {} levels.",
                                                    models::MAX_JSON_NESTING)) + "}");
            continue;
        }
        auto parsed = models::read_json_value(text);
        const auto* request = parsed ? parsed->if_object() : nullptr;
        const auto* cmd = request ? request->if_contains("cmd") : nullptr;
        if (!cmd || !cmd->is_string()) {
            out.line("{\"id\":" + (request ? id_text(*request) : std::string("null")) +
                     ",\"err\":\"Malformed request line.\"}");
            continue;
        }
        const std::string id = id_text(*request);
        const std::string name(cmd->get_string());
        const auto* given_args = request->if_contains("args");
        boost::json::value args = given_args ? *given_args : boost::json::object();
        if (name == "harness_receive") {
            out.line("{\"id\":" + id + ",\"ok\":" + receive_item(*app, args) + "}");
            continue;
        }
        in_flight.begin();
        bool taken = table.invoke(name, std::move(args), app,
                                  [&out, &in_flight, &app, id](commands::CommandReply reply) {
            // A reply comes after the lines its command logged are in the
            // file, so a test may read them as soon as it has the reply.
            app->log().flush();
            if (reply)
                out.line("{\"id\":" + id + ",\"ok\":" + *reply + "}");
            else
                out.line("{\"id\":" + id + ",\"err\":" + models::json_quote(reply.error().message) + "}");
            in_flight.end();
        });
        if (!taken) {
            out.line("{\"id\":" + id + ",\"err\":" + models::json_quote("Unknown command " + name + ".") + "}");
            in_flight.end();
        }
    }
    in_flight.wait_idle();
    app->shutdown();
    return 0;
}
