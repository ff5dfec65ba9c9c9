#include "app_state/application.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>

#include "app_state/transmux_manager.h"
#include "models/media_rules.h"
#include "runtime/diagnostics_log.h"
#include "runtime/task.h"
#include "support/fixture_server.h"
#include "support/manual_clock.h"
#include "support/task_wait.h"
#include "support/temp_home.h"
#include "support/test_application.h"
#include "support/test_media.h"
#include "transmux/session_folder.h"

namespace mirava::app_state {
namespace {

namespace fs = std::filesystem;
using mirava::testing::run_sync;

bool process_gone(pid_t pid)
{
    errno = 0;
    return ::kill(pid, 0) == -1 && errno == ESRCH;
}

// The core's clock stands still here: nothing these tests check waits on it.
ApplicationOptions options_in(const fs::path& folder)
{
    static mirava::testing::ManualClock clock;
    ApplicationOptions options;
    options.folders = mirava::testing::folders_in(folder);
    options.clock = &clock;
    return options;
}

TEST(Application, StartUpLogsFirstAndRemovesOnlyTheSessionFoldersOfEndedRuns)
{
    mirava::testing::TempHome home;
    auto options = options_in(home.path());
    // One folder a running session holds (this process claims it) and one
    // that a killed run left behind.
    auto held = transmux::create_session_folder(options.folders.session_base, home.path(), std::string(32, 'a'));
    ASSERT_TRUE(held) << held.error().message;
    const fs::path left = options.folders.session_base / std::string(32, 'b');
    fs::create_directories(left);

    runtime::Runtime rt{2};
    auto app = mirava::testing::start_test_application(rt, std::move(options));
    ASSERT_TRUE(app);
    const auto lines = app->log().lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "diagnostics ready file=");
    EXPECT_EQ(lines[1], "stream playback folders of ended runs removed count=1");
    EXPECT_TRUE(fs::exists(*held));
    EXPECT_FALSE(fs::exists(left));
    // The state was read from the policy's folder and written back.
    EXPECT_EQ(app->state().data_dir(), home.path() / "data");
    EXPECT_TRUE(fs::exists(home.path() / "data" / "settings.json"));
    transmux::remove_session_folder(*held);
}

TEST(Application, AFailedStartUpLeavesTheLogWithTheCaller)
{
    runtime::Runtime rt{1};
    ApplicationOptions options;
    options.folders.data_dir = []() -> Result<fs::path> { return make_error("folder.no_app_data", "No data here."); };
    std::unique_ptr<runtime::DiagnosticsLog> log = runtime::DiagnosticsLog::memory();
    auto started = Application::start(rt, log, std::move(options));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, "No data here.");
    // The shell still logs to it before it stops the process.
    ASSERT_TRUE(log);
    EXPECT_EQ(log->lines(), std::vector<std::string>{"diagnostics ready file="});
}

// What runs when the application ends: a command, a child process and a
// stream session with its ffmpeg and folder. Ended by shutdown() or, when
// that was not called, by the destructor.
TEST(Application, ItsEndLeavesNoCommandChildOrSessionRunning)
{
    for (const bool explicit_shutdown : {true, false}) {
        SCOPED_TRACE(explicit_shutdown ? "shutdown()" : "destructor");
        mirava::testing::TempHome home;
        mirava::testing::ManualClock clock;
        runtime::Runtime rt{2};
        auto options = options_in(home.path());
        options.clock = &clock;
        auto app = mirava::testing::start_test_application(rt, std::move(options));
        ASSERT_TRUE(app);

        auto command = app->command_tasks().spawn(app->executor(), mirava::testing::until_aborted(), "command");
        platform::SpawnOptions sleeper;
        sleeper.program = "sleep";
        sleeper.args = {"30"};
        auto child = platform::Child::spawn(app->executor(), app->children(), sleeper);
        ASSERT_TRUE(child);
        auto item = models::new_received_item("file://" + (mirava::testing::test_media_dir() / "clip.flv").string(),
                                              "Clip", app->ids(), app->wall_clock());
        auto prepared = run_sync(rt, app->transmux().prewarm(item));
        ASSERT_TRUE(prepared);
        const fs::path folder = home.path() / "sessions" / prepared->id;
        ASSERT_TRUE(fs::exists(folder));

        const pid_t pid = (*child)->pid();
        std::weak_ptr<Application> gone = app;
        if (explicit_shutdown) {
            app->shutdown();
            app->shutdown();  // a second call does nothing
        }
        app.reset();
        EXPECT_TRUE(gone.expired());
        EXPECT_TRUE(command.is_finished());
        EXPECT_TRUE(process_gone(pid));
        EXPECT_FALSE(fs::exists(folder));
        // Nor a wait on its clock: the prewarm's claim window has ended.
        EXPECT_EQ(clock.pending(), 0u);
    }
}

// In the death test's process: a child that ignores SIGTERM, then the end.
// The host's exit hook returns, as a careless one might.
[[noreturn]] void exit_with_a_stubborn_child(const std::string& pid_file)
{
    mirava::testing::TempHome home;
    runtime::Runtime rt{1};
    auto options = options_in(home.path());
    options.exit = [](int) {};
    auto app = mirava::testing::start_test_application(rt, std::move(options));
    if (!app)
        std::_Exit(91);
    platform::SpawnOptions stubborn;
    stubborn.program = "sh";
    stubborn.args = {"-c", "trap '' TERM; exec sleep 30"};
    auto child = platform::Child::spawn(app->executor(), app->children(), stubborn);
    if (!child)
        std::_Exit(90);
    std::ofstream(pid_file) << (*child)->pid();
    ::usleep(100 * 1000);  // sh has set its trap
    app->exit(7);
}

TEST(Application, ExitEndsTheProcessAtOnceAndItsChildrenWithIt)
{
    const std::string pid_file = "/tmp/mirava-exit-child-" + std::to_string(::getpid());
    EXPECT_EXIT(exit_with_a_stubborn_child(pid_file), ::testing::ExitedWithCode(7), "");
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    std::remove(pid_file.c_str());
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(process_gone(pid));
}

}  // namespace
}  // namespace mirava::app_state
