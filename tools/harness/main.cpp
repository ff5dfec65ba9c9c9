// mirava-harness: runs the core (setup hook, command table, events) with a
// stand-in for the shell.
//
// stdin:  one JSON value a line, {"id":N,"cmd":"name","args":{...}}
// stdout: {"id":N,"ok":<reply>} or {"id":N,"err":"<text>"} for each call,
//         {"event":"<name>","payload":<payload>} for each event sent to the
//         windows; one JSON value a line, flushed.
// End of input waits for the calls in flight, then exits 0.
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "app_state/app_handle.h"
#include "lib/commands.h"
#include "lib/setup.h"
#include "models/json.h"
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

std::string id_text(const nlohmann::json& request)
{
    auto it = request.find("id");
    return it == request.end() ? "null" : it->dump();
}

}  // namespace

int main()
{
    using namespace mirava;
    Output out;
    DiagnosticsLog log(DiagnosticsLog::Options{.file = diagnostics_log_path()});
    runtime::Runtime rt;
    runtime::set_task_failure_log(rt.context(), log);

    AppHandle::Hooks hooks;
    hooks.emit = [&out](std::string_view event, std::string payload) {
        out.line("{\"event\":" + json_quote(event) + ",\"payload\":" + payload + "}");
    };
    std::shared_ptr<AppHandle> app;
    hooks.exit = [&app, &log](int code) {
        if (app)
            app->children()->end_all();
        log.flush();
        std::fflush(stdout);
        ::_exit(code);
    };
    hooks.resource_dir = std::filesystem::current_path();
    app = std::make_shared<AppHandle>(rt.executor(), log, hooks);

    if (auto setup = setup_app(*app); !setup) {
        std::fprintf(stderr, "Failed to setup app: %s\n", setup.error().message.c_str());
        return 101;
    }

    const CommandTable table = build_command_table();
    InFlight in_flight;
    std::string text;
    while (std::getline(std::cin, text)) {
        if (text.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        auto request = nlohmann::json::parse(text, nullptr, false);
        if (request.is_discarded() || !request.is_object() || !request.contains("cmd") ||
            !request["cmd"].is_string()) {
            out.line("{\"id\":" + (request.is_object() ? id_text(request) : std::string("null")) +
                     ",\"err\":\"Malformed request line.\"}");
            continue;
        }
        const std::string id = id_text(request);
        const std::string name = request["cmd"].get<std::string>();
        nlohmann::json args = request.contains("args") ? request["args"] : nlohmann::json::object();
        in_flight.begin();
        bool taken = table.invoke(name, std::move(args), app, [&out, &in_flight, id](CommandReply reply) {
            if (reply)
                out.line("{\"id\":" + id + ",\"ok\":" + *reply + "}");
            else
                out.line("{\"id\":" + id + ",\"err\":" + json_quote(reply.error().message) + "}");
            in_flight.end();
        });
        if (!taken) {
            out.line("{\"id\":" + id + ",\"err\":" + json_quote("Unknown command " + name + ".") + "}");
            in_flight.end();
        }
    }
    in_flight.wait_idle();
    app->children()->end_all();
    rt.stop();
    return 0;
}
