#include "app_state/app_handle.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "runtime/diagnostics_log.h"

namespace mirava {
namespace {

// In the death test's process: a child that ignores SIGTERM, then the end.
// The host's exit hook returns, as a careless one might.
[[noreturn]] void exit_with_a_stubborn_child(const std::string& pid_file)
{
    boost::asio::io_context io;
    auto log = DiagnosticsLog::memory();
    AppHandle app(io.get_executor(), *log, AppHandle::Hooks{.exit = [](int) {}});
    platform::SpawnOptions options;
    options.program = "sh";
    options.args = {"-c", "trap '' TERM; exec sleep 30"};
    auto child = platform::Child::spawn(io.get_executor(), app.children(), options);
    if (!child)
        std::_Exit(90);
    std::ofstream(pid_file) << (*child)->pid();
    ::usleep(100 * 1000);  // sh has set its trap
    app.exit(7);
}

TEST(AppHandle, ExitEndsTheProcessAtOnceAndItsChildrenWithIt)
{
    const std::string pid_file = "/tmp/mirava-exit-child-" + std::to_string(::getpid());
    EXPECT_EXIT(exit_with_a_stubborn_child(pid_file), ::testing::ExitedWithCode(7), "");
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    std::remove(pid_file.c_str());
    ASSERT_GT(pid, 0);
    errno = 0;
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace mirava
