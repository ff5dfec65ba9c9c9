#include "shell/run.h"

#include <glib.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "app_state/application.h"
#include "commands/commands.h"
#include "runtime/diagnostics_log.h"
#include "runtime/runtime.h"
#include "shell/app_config.h"
#include "shell/shell.h"

namespace mirava::shell {

namespace {

constexpr std::size_t CONTEXT_THREAD_STACK_BYTES = 8 * 1024 * 1024;

[[noreturn]] void fatal_stop(const char* message)
{
    std::fprintf(stderr, "%s\n", message);
    std::fflush(stderr);
    std::_Exit(101);
}

struct ContextJob {
    AssetSet assets;
    std::optional<AppContext> context;
    bool panicked = false;
};

void* create_context(void* data)
{
    auto* job = static_cast<ContextJob*>(data);
    try {
        job->context.emplace(build_app_context(job->assets));
    } catch (...) {
        job->panicked = true;
    }
    return nullptr;
}

// The configuration is built once, on a thread of its own with a fixed
// 8 MiB stack, while the main thread waits for it.
AppContext build_context_on_thread(AssetSet assets)
{
    ContextJob job{assets, std::nullopt, false};
    pthread_attr_t attr;
    pthread_t thread;
    if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, CONTEXT_THREAD_STACK_BYTES) != 0 ||
        pthread_create(&thread, &attr, create_context, &job) != 0)
        fatal_stop("unable to create thread with 8MiB stack");
    pthread_attr_destroy(&attr);
    // Linux keeps 15 characters of a thread's name.
    pthread_setname_np(thread, "generated lumex");
    pthread_join(thread, nullptr);
    if (job.panicked || !job.context)
        fatal_stop("the generated Lumex `Context` panicked during creation");
    return std::move(*job.context);
}

std::filesystem::path resource_dir()
{
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path(ec) : exe.parent_path();
}

}  // namespace

int run(int argc, char** argv)
{
    const char* program = argc > 0 && argv[0] ? argv[0] : "mirava";
    AppContext context = build_context_on_thread(generated_asset_set());

    // Made first and ended only once the runtime has stopped: every line
    // logged is written before run() returns. Start-up hands it to the
    // application; a launch that hands over to the first one keeps it here.
    auto log = std::make_unique<runtime::DiagnosticsLog>(
        runtime::DiagnosticsLog::Options{.file = runtime::diagnostics_log_path()});
    runtime::DiagnosticsLog& shell_log = *log;
    runtime::Runtime runtime;
    const commands::CommandTable commands = commands::build_command_table();
    std::shared_ptr<app_state::Application> app;
    app_state::ApplicationOptions app_options;  // the shell's hooks are added once it exists

    const std::string identifier = context.config.identifier;
    ShellOptions options;
    options.context = std::move(context);
    options.commands = &commands;
    options.setup = [&]() -> Result<std::shared_ptr<app_state::Application>> {
        auto started = app_state::Application::start(runtime, log, std::move(app_options));
        if (started)
            app = *started;
        return started;
    };
    options.opener = desktop_opener();
    options.web_data_dir = (std::filesystem::path(g_get_user_data_dir()) / identifier).string();
    options.web_cache_dir = (std::filesystem::path(g_get_user_cache_dir()) / identifier).string();
    Shell shell(std::move(options), shell_log);

    app_options.emit = shell.emit_hook();
    app_options.exit = shell.exit_hook();
    app_options.resource_dir = resource_dir();
    const int code = shell.run(program);
    if (app)
        app->shutdown();
    return code;
}

}  // namespace mirava::shell
