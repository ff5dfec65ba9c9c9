/*
 * Tests where ffmpeg and curl are looked for and which candidate wins. Most tests build a
 * throwaway tree of resource, executable, working and search-path folders and pass it in through
 * ToolPlaces; others call locate_ffmpeg on the real machine, so they need ffmpeg installed.
 */
#include "ffmpeg_args/tool_locations.h"

#include <gtest/gtest.h>

#include <fstream>


namespace mirava::ffmpeg_args {
namespace {

namespace fs = std::filesystem;

struct ToolFolders : ::testing::Test {
    fs::path root = fs::temp_directory_path() / ("mirava-tools-" + std::to_string(::getpid()));
    // Built from root, so root has to stay declared before these members.
    fs::path resources = root / "res", exe = root / "exe", cwd = root / "cwd", bin = root / "bin";

    void SetUp() override
    {
        for (auto& d : {resources, exe, cwd, bin})
            fs::create_directories(d / "Tools");
    }
    void TearDown() override { fs::remove_all(root); }
    // The file gets no execute permission; the temporary stream closes it at the end of the
    // statement.
    static void touch(const fs::path& p) { std::ofstream(p) << "#!/bin/sh\n"; }
    ToolPlaces places(bool with_resources = true) const
    {
        return ToolPlaces{with_resources ? std::optional(resources) : std::nullopt, exe, bin.string()};
    }
};

TEST_F(ToolFolders, OrderOfCandidates)
{
    EXPECT_FALSE(locate_ffmpeg_in(places()));

    touch(bin / "ffmpeg");
    // Made executable here, whereas the Tools candidates below are found without that permission.
    fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
    EXPECT_EQ(locate_ffmpeg_in(places()), bin / "ffmpeg");  // the search path comes last

    touch(exe / "Tools" / "ffmpeg");  // only the bare name beside the executable
    EXPECT_EQ(locate_ffmpeg_in(places()), exe / "Tools" / "ffmpeg");

    // Files are added from lowest to highest rank and none is removed, so each check shows the new
    // one beating those before it.
    touch(resources / "Tools" / "ffmpeg");
    EXPECT_EQ(locate_ffmpeg_in(places()), resources / "Tools" / "ffmpeg");
    EXPECT_EQ(locate_ffmpeg_in(places(false)), exe / "Tools" / "ffmpeg");
}

// A Tools/ffmpeg planted in the folder Mirava is started from must not be
// the program that runs on cast URLs.
TEST_F(ToolFolders, TheWorkingFolderIsNeverSearched)
{
    const auto before = fs::current_path();
    touch(cwd / "Tools" / "ffmpeg");
    // Executable, so that only its location can be the reason for passing it over.
    fs::permissions(cwd / "Tools" / "ffmpeg", fs::perms::owner_all);
    fs::current_path(cwd);
    const auto found = locate_ffmpeg(std::nullopt);
    // The working folder belongs to the whole process. It is restored before the ASSERT, which
    // would return early and leave later tests inside a deleted folder.
    fs::current_path(before);
    ASSERT_TRUE(found);
    EXPECT_NE(fs::weakly_canonical(*found), fs::weakly_canonical(cwd / "Tools" / "ffmpeg"));
    EXPECT_NE(found->parent_path().filename(), "Tools");
}

TEST_F(ToolFolders, AFolderIsNotAProgram)
{
    // A folder with a matching name must not end the search; the file with the longer name is
    // still found.
    fs::create_directories(resources / "Tools" / "ffmpeg.exe");
    touch(resources / "Tools" / "ffmpeg-x86_64-pc-windows-msvc.exe");
    EXPECT_EQ(find_ffmpeg_in_tools_dir(resources), resources / "Tools" / "ffmpeg-x86_64-pc-windows-msvc.exe");
    EXPECT_FALSE(find_ffmpeg_in_tools_dir(root / "absent"));
}

TEST_F(ToolFolders, TheGivenResourceFolderIsSearched)
{
    touch(resources / "Tools" / "ffmpeg");
    EXPECT_EQ(locate_ffmpeg(resources), resources / "Tools" / "ffmpeg");
}

TEST(ToolLocations, DebianPackagesAreFound)
{
    auto ffmpeg = locate_ffmpeg(std::nullopt);
    ASSERT_TRUE(ffmpeg);
    EXPECT_EQ(ffmpeg->filename(), "ffmpeg");
    EXPECT_EQ(locate_curl().filename(), "curl");
    EXPECT_EQ(FFMPEG_NOT_FOUND, "ffmpeg was not found in the app bundle.");
}

}  // namespace
}  // namespace mirava::ffmpeg_args
