#include "transmux/session_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <vector>

#include "support/temp_home.h"

namespace mirava::transmux {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p)
{
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 0777;
}

TEST(SessionFolder, BaseIsPerUserAndPrivate)
{
    EXPECT_EQ(session_base_path(std::string("/run/user/1000"), "/tmp", 1000),
              fs::path("/run/user/1000/Mirava/MiravaStreamPlayback"));
    EXPECT_EQ(session_base_path(std::nullopt, "/tmp", 1000), fs::path("/tmp/MiravaStreamPlayback-1000"));
    EXPECT_EQ(session_base_path(std::string("relative"), "/var/tmp", 7), fs::path("/var/tmp/MiravaStreamPlayback-7"));

    testing::TempHome root;
    const fs::path base = root.path() / "Mirava" / "MiravaStreamPlayback";
    ::umask(022);
    auto folder = create_session_folder(base, root.path(), "0123abcd");
    ASSERT_TRUE(folder) << folder.error().message;
    EXPECT_EQ(*folder, base / "0123abcd");
    for (const auto& p : {root.path() / "Mirava", base, *folder})
        EXPECT_EQ(mode_of(p), 0700u) << p;
    // An id that is taken is never shared.
    EXPECT_FALSE(create_session_folder(base, root.path(), "0123abcd"));
    // A base left open by an older run is closed again.
    ::chmod(base.c_str(), 0755);
    ASSERT_TRUE(create_session_folder(base, root.path(), "second"));
    EXPECT_EQ(mode_of(base), 0700u);
    remove_session_folder(*folder);
    EXPECT_FALSE(fs::exists(*folder));
    remove_session_folder(*folder);  // gone already: ignored
}

TEST(SessionFolder, RefusesALinkedOrForeignBase)
{
    testing::TempHome root;
    const fs::path elsewhere = root.path() / "elsewhere";
    fs::create_directory(elsewhere);
    const fs::path base = root.path() / "MiravaStreamPlayback-1000";
    fs::create_directory_symlink(elsewhere, base);
    auto linked = create_session_folder(base, root.path(), "id1");
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().message, "The stream playback folder " + base.string() +
                                          " is a symbolic link; it is not used.");
    EXPECT_TRUE(fs::is_empty(elsewhere));

    fs::remove(base);
    fs::create_directory(base);
    // Only a real root can give a folder away: a user namespace that maps just
    // the caller to root refuses ids it does not map.
    if (::chown(base.c_str(), 4242, 4242) != 0)
        GTEST_SKIP() << "giving a folder to another user needs root";
    auto foreign = create_session_folder(base, root.path(), "id2");
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().message, "The stream playback folder " + base.string() +
                                           " belongs to another user; it is not used.");
    EXPECT_FALSE(fs::exists(base / "id2"));
}

}  // namespace
namespace {

TEST(SessionFolder, StartUpRemovesOnlyFoldersNoRunningProcessClaims)
{
    testing::TempHome root;
    const fs::path base = root.path() / "Mirava" / "MiravaStreamPlayback";
    EXPECT_EQ(remove_ended_session_folders(base, root.path()), 0u);  // no base yet: nothing made
    EXPECT_FALSE(fs::exists(base));

    const std::string ours(32, 'a'), killed(32, 'b'), other_process(32, 'c'), bare_lock(32, 'd');
    auto live = create_session_folder(base, root.path(), ours);
    ASSERT_TRUE(live) << live.error().message;
    // A run that was killed left its folders, one with its lock file.
    fs::create_directories(base / killed / "sub");
    std::ofstream(base / killed / "stream.m3u8") << "#EXTM3U";
    std::ofstream(base / (killed + ".lock"));
    std::ofstream(base / (bare_lock + ".lock"));
    fs::create_directories(base / "not-a-session");
    // Another running instance holds its folder's lock.
    fs::create_directories(base / other_process);
    const auto held = base / (other_process + ".lock");
    // It says "locked" on the pipe once it holds the lock; the read ends
    // there (or at the pipe's end, should the holder fail).
    const std::string holder = "sh -c 'exec 9>" + held.string() +
                               "; flock 9; echo locked; exec sleep 30 >/dev/null' & echo $! > " +
                               (root.path() / "pid").string();
    FILE* said = ::popen(holder.c_str(), "r");
    ASSERT_NE(said, nullptr);
    char line[16] = {};
    ASSERT_NE(std::fgets(line, sizeof line, said), nullptr);
    EXPECT_STREQ(line, "locked\n");
    ::pclose(said);

    EXPECT_EQ(remove_ended_session_folders(base, root.path()), 1u);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(base))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{ours, ours + ".lock", other_process, other_process + ".lock",
                                               "not-a-session"}));

    // Ending a session gives up its claim: its lock file goes with it.
    remove_session_folder(*live);
    EXPECT_FALSE(fs::exists(base / ours));
    EXPECT_FALSE(fs::exists(base / (ours + ".lock")));
    std::ifstream pid_file(root.path() / "pid");
    pid_t pid = 0;
    pid_file >> pid;
    if (pid > 0)
        ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace mirava::transmux
