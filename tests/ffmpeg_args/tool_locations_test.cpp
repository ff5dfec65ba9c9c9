#include "ffmpeg_args/tool_locations.h"

#include <gtest/gtest.h>

#include <fstream>


namespace mirava {
namespace {

namespace fs = std::filesystem;

struct ToolFolders : ::testing::Test {
    fs::path root = fs::temp_directory_path() / ("mirava-tools-" + std::to_string(::getpid()));
    fs::path resources = root / "res", exe = root / "exe", cwd = root / "cwd", bin = root / "bin";

    void SetUp() override
    {
        for (auto& d : {resources, exe, cwd, bin})
            fs::create_directories(d / "Tools");
    }
    void TearDown() override { fs::remove_all(root); }
    static void touch(const fs::path& p) { std::ofstream(p) << "#!/bin/sh\n"; }
    ToolPlaces places(bool with_resources = true) const
    {
        return ToolPlaces{with_resources ? std::optional(resources) : std::nullopt, exe, cwd, bin.string()};
    }
};

TEST_F(ToolFolders, OrderOfCandidates)
{
    EXPECT_FALSE(locate_ffmpeg_in(places()));

    touch(bin / "ffmpeg");
    fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
    EXPECT_EQ(locate_ffmpeg_in(places()), bin / "ffmpeg");  // the search path comes last

    touch(cwd / "Tools" / "ffmpeg.exe");
    EXPECT_EQ(locate_ffmpeg_in(places()), cwd / "Tools" / "ffmpeg.exe");

    touch(exe / "Tools" / "ffmpeg");  // only the bare name beside the executable
    EXPECT_EQ(locate_ffmpeg_in(places()), exe / "Tools" / "ffmpeg");

    touch(resources / "Tools" / "ffmpeg");
    EXPECT_EQ(locate_ffmpeg_in(places()), resources / "Tools" / "ffmpeg");
    EXPECT_EQ(locate_ffmpeg_in(places(false)), exe / "Tools" / "ffmpeg");
}

TEST_F(ToolFolders, AFolderIsNotAProgram)
{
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
}  // namespace mirava
