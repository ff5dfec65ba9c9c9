#include "platform/files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace mirava::platform {
namespace {

namespace fs = std::filesystem;

struct FilesTest : ::testing::Test {
    fs::path dir = fs::temp_directory_path() / ("mirava-files-" + std::to_string(::getpid()));
    fs::path file = dir / "settings.json";
    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    static unsigned mode_of(const fs::path& p)
    {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 07777;
    }
    std::size_t entries() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {})); }
};

TEST_F(FilesTest, ReplacingAFileKeepsItsMode)
{
    for (unsigned mode : {0600u, 0640u, 0664u}) {
        SCOPED_TRACE(mode);
        ASSERT_TRUE(write_file_atomically(file, "old"));
        ::chmod(file.c_str(), mode);
        ASSERT_TRUE(write_file_atomically(file, "new"));
        EXPECT_EQ(mode_of(file), mode);
        EXPECT_EQ(*read_file(file), "new");
    }
    EXPECT_EQ(entries(), 1u);  // no temporary file left
}

TEST_F(FilesTest, AReadOnlyFileIsLeftAloneWithTheOsText)
{
    ASSERT_TRUE(write_file_atomically(file, "kept"));
    ::chmod(file.c_str(), 0444);
    auto written = write_file_atomically(file, "lost");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "Permission denied (os error 13)");
    EXPECT_EQ(*read_file(file), "kept");
    EXPECT_EQ(mode_of(file), 0444u);
    EXPECT_EQ(entries(), 1u);
}

}  // namespace
}  // namespace mirava::platform
