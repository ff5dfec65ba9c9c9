#include "platform/files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// A save handed to a flusher replaces the file whole at once, as a synced
// one does; the flusher takes a path that is gone by its turn in its stride
// and, at its end, flushes what it still holds.
TEST_F(FilesTest, AFlushedLaterSaveIsWholeAtOnce)
{
    auto flusher = std::make_unique<FileFlusher>();
    ASSERT_TRUE(write_file_atomically(file, "old", flusher.get()));
    ::chmod(file.c_str(), 0640);
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(write_file_atomically(file, "new " + std::to_string(i), flusher.get()));
    EXPECT_EQ(*read_file(file), "new 49");
    EXPECT_EQ(mode_of(file), 0640u);
    ASSERT_TRUE(write_file_atomically(dir / "gone", "x", flusher.get()));
    fs::remove(dir / "gone");
    flusher->wait_idle();
    ASSERT_TRUE(write_file_atomically(file, "last", flusher.get()));
    flusher.reset();
    EXPECT_EQ(*read_file(file), "last");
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

TEST_F(FilesTest, ReadsOnlyABoundedRegularFile)
{
    ASSERT_TRUE(write_file_atomically(dir / "four", "1234"));
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // no writer: an open for reading would wait
    fs::create_symlink("/dev/zero", dir / "zero");
    fs::create_symlink(dir / "four", dir / "link");
    fs::create_directory(dir / "folder");
    struct Case {
        std::string name;
        std::uint64_t max_bytes;
        std::optional<std::string> want;  // nothing: refused
    };
    const Case cases[] = {
        {"four", 4, "1234"},
        {"four", 3, std::nullopt},
        {"link", 4, "1234"},  // a link to a regular file is followed
        {"fifo", 4, std::nullopt},
        {"zero", 1u << 20, std::nullopt},
        {"folder", 4, std::nullopt},
        {"missing", 4, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " max " + std::to_string(c.max_bytes));
        auto read = read_regular_file(dir / c.name, c.max_bytes);
        ASSERT_EQ(read.has_value(), c.want.has_value());
        if (read) {
            EXPECT_EQ(*read, *c.want);
        }
    }
}

TEST_F(FilesTest, LeftoverTemporariesOfTheFileAreRemoved)
{
    // Names that a killed write of settings.json leaves, and names that
    // only look like them.
    const std::vector<std::string> ours = {"settings.json.0a1b2c3d.tmp", "settings.json.99999999.tmp"};
    const std::vector<std::string> others = {"settings.json", "settings.json.bad", "settings.json.0A1B2C3D.tmp",
                                             "settings.json.0a1b2c3.tmp", "settings.json.0a1b2c3dd.tmp",
                                             "settings.json.0a1b2c3d.tmp.x", "downloads.json.0a1b2c3d.tmp",
                                             "xsettings.json.0a1b2c3d.tmp"};
    for (const auto& name : ours)
        ASSERT_TRUE(write_file_atomically(dir / name, "x"));
    for (const auto& name : others)
        ASSERT_TRUE(write_file_atomically(dir / name, "x"));
    fs::create_directory(dir / "settings.json.eeeeeeee.tmp");  // a folder is never ours

    remove_leftover_temporaries(file);
    for (const auto& name : ours)
        EXPECT_FALSE(fs::exists(dir / name)) << name;
    for (const auto& name : others)
        EXPECT_TRUE(fs::exists(dir / name)) << name;
    EXPECT_TRUE(fs::is_directory(dir / "settings.json.eeeeeeee.tmp"));
}

}  // namespace
}  // namespace mirava::platform
