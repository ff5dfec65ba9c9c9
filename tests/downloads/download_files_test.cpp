/*
 * Tests the file side of downloads: building names from titles and times, choosing free output
 * paths, and handling temporary, partial and finished files. A download is written under a
 * temporary name beside its output, then moved into place, kept as a partial file if it is large
 * enough, or found again after an interruption. The media tests write small box sequences to check
 * which files count as whole or finished. Most tests work in a folder of their own that is removed
 * at the end; the time zone and PATH tests change process-wide settings.
 */
#include "downloads/download_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "runtime/runtime.h"
#include "support/fixture_server.h"

namespace mirava::downloads {
namespace {

using namespace std::chrono_literals;

// Owns one new folder for one test. mkdtemp overwrites the X characters with the chosen name, so
// the pattern has to be a writable array and not a string literal. The destructor uses the
// error_code form, so a failed removal does not throw out of it.
struct TempFolder {
    fs::path path;
    TempFolder()
    {
        char pattern[] = "/tmp/mirava-dl-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~TempFolder()
    {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Replaces what the file held. The stream closes on return, so sizes and contents read afterwards
// are complete. Different fill characters let a test tell an old file from a new one.
void write_bytes(const fs::path& p, std::size_t n, char fill = 'x')
{
    std::ofstream out(p, std::ios::binary);
    out << std::string(n, fill);
}

// A missing file reads as an empty string.
std::string read_text(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string repeat(std::string_view s, int n)
{
    std::string out;
    while (n-- > 0)
        out += s;
    return out;
}

TEST(DownloadFileNames, CleaningKeepsOnlySafeCharacters)
{
    struct Case {
        const char* name;
        std::string text;
        std::string cleaned;
    };
    // Each character that is not kept becomes one underscore, then separators are trimmed from
    // both ends: "  My/Video: Part 1  " turns into "__My_Video__Part_1__" and then
    // "My_Video__Part_1". A multi-byte character counts once, an invalid byte counts on its own.
    // Split literals such as "\x80" "a" stop the letter from being read as another hex digit, and
    // the NUL case needs its length given.
    const Case cases[] = {
        {"spaces slash colon", "  My/Video: Part 1  ", "My_Video__Part_1"},
        {"punctuation only", "!!! ???", ""},
        {"emoji only", "\xF0\x9F\x8E\xAC\xF0\x9F\x8E\xAC", ""},
        {"CJK block kept", "直播 测试", "直播_测试"},
        {"kana hangul fullwidth", "aかな한글，X", "a_____X"},
        {"CJK outside the block", "b\xE3\x90\x80" "a", "b_a"},  // U+3400
        {"invalid UTF-8", "a\xFF\xFE" "b", "a__b"},
        {"leading dots and a path", "../../etc/passwd", "etc_passwd"},
        {"inner separators stay", "-_a.b-c_.", "a.b-c"},
        {"backslash and NUL", std::string("a\\b\0c", 5), "a_b_c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(clean_file_name_part(c.text), c.cleaned);
    }
    // Sanitizing alone keeps the number of characters.
    EXPECT_EQ(sanitize_file_name("  a/b  "), "__a_b__");
}

TEST(DownloadFileNames, TitlesAndLabels)
{
    struct Case {
        const char* name;
        models::CastMediaItem item;
        std::string_view label;
        std::string title;
    };
    const std::string fifty_ideographs = repeat("视", 50);
    // The limit of 40 counts characters, not bytes: 40 ideographs are 120 bytes of UTF-8. Cleaning
    // comes before the cut, so 39 letters, a space and "b" become 41 characters and the cut leaves
    // the underscore last. A title that cleans to nothing gives way to the last 20 characters of
    // the URL, "m/path/video.mp4?x=1", cleaned in turn; if that is empty too, the fixed name is
    // used.
    const Case cases[] = {
        {"vod title", {.url = "http://h/a.mp4", .title = "Clip", .stream_kind = models::StreamKind::vod}, VIDEO_LABEL,
         "Clip"},
        {"live kind wins over the URL",
         {.url = "http://h/a.mp4", .title = "t", .stream_kind = models::StreamKind::live}, LIVE_LABEL, "t"},
        {"vod kind with a live marker in the URL",
         {.url = "http://h/live/room.m3u8", .title = "t", .stream_kind = models::StreamKind::vod}, LIVE_LABEL, "t"},
        {"50 ideographs keep 40", {.url = "http://h/a.mp4", .title = fifty_ideographs}, VIDEO_LABEL,
         repeat("视", 40)},
        {"a cut title may end in a separator",
         {.url = "http://h/a.mp4", .title = repeat("a", 39) + " b"}, VIDEO_LABEL, repeat("a", 39) + "_"},
        {"empty title: last 20 of the URL",
         {.url = "https://cdn.example.com/path/video.mp4?x=1", .title = "\xF0\x9F\x8E\xAC"}, VIDEO_LABEL,
         "m_path_video.mp4_x_1"},
        {"nothing usable", {.url = "://", .title = "  "}, VIDEO_LABEL, "Received_Media"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(download_label(c.item), c.label);
        EXPECT_EQ(download_title(c.item), c.title);
    }
}

TEST(DownloadFileNames, FullNameUsesLocalTimeAndTheExtensionRule)
{
    ::setenv("TZ", "Asia/Shanghai", 1);
    ::tzset();
    // 2026-03-01 04:05:06 UTC is 12:05:06 in Shanghai.
    const auto at = std::chrono::system_clock::from_time_t(1772337906);
    // The FLV address keeps its extension, while the HLS playlist is saved as .mp4. The zone set
    // above is process-wide; the checks below do not return early, so the reset at the end is
    // reached.
    models::CastMediaItem flv{.url = "http://h/room.flv", .title = "Room"};
    models::CastMediaItem hls{.url = "http://h/vod/index.m3u8", .title = "Show",
                              .stream_kind = models::StreamKind::vod};
    EXPECT_EQ(download_file_name(flv, at), "视频_20260301_120506_Room.flv");
    EXPECT_EQ(download_file_name(hls, at), "视频_20260301_120506_Show.mp4");
    ::unsetenv("TZ");
    ::tzset();
}

TEST(DownloadFiles, CollisionsTakeTheNextNumber)
{
    TempFolder dir;
    models::CastMediaItem item{.url = "http://h/a.mp4", .title = "Same", .stream_kind = models::StreamKind::vod};
    const auto at = std::chrono::system_clock::now();
    // One fixed time for all tasks: the name contains the second, so with a running clock two
    // tasks could get different names and never collide.
    const platform::WallClock wall_clock = [at] { return at; };
    const auto name = download_file_name(item, at);
    const auto stem = fs::path(name).stem().string();

    auto first = create_download_task(item, dir.path, platform::random_uuids(), wall_clock);
    EXPECT_EQ(first.output_path, (dir.path / name).string());
    EXPECT_EQ(first.status, models::DownloadStatus::pending);
    EXPECT_EQ(first.message, "Queued");

    // Occupies the first path so that the next task finds it taken. Numbering starts at 2, with a
    // space before the number and the extension kept behind it.
    write_bytes(first.output_path, 1);
    EXPECT_EQ(create_download_task(item, dir.path, platform::random_uuids(), wall_clock).output_path,
              (dir.path / (stem + " 2.mp4")).string());
    write_bytes(dir.path / (stem + " 2.mp4"), 1);
    fs::create_directory(dir.path / (stem + " 3.mp4"));  // anything there counts as taken
    EXPECT_EQ(create_download_task(item, dir.path, platform::random_uuids(), wall_clock).output_path,
              (dir.path / (stem + " 4.mp4")).string());
}

TEST(DownloadFiles, TemporaryAndPartialNames)
{
    const fs::path out = "/d/视频_x.mp4";
    const auto a = temp_output_path(out), b = temp_output_path(out);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.parent_path(), "/d");
    const auto name = a.filename().string();
    // An assert, because substr(37) below throws if the name is shorter. The prefix "temp_" takes
    // 5 characters and the random part 32, so the underscore before the output name stands at
    // index 37.
    ASSERT_EQ(name.size(), 5 + 32 + 1 + out.filename().string().size());
    EXPECT_EQ(name.substr(0, 5), "temp_");
    EXPECT_EQ(name.substr(37), "_视频_x.mp4");
    EXPECT_EQ(partial_output_path(out), "/d/partial_视频_x.mp4");
    // A bare file name gets "./" as its folder, and a name that is not valid UTF-8 is replaced by
    // a fixed one.
    EXPECT_EQ(partial_output_path("x.mp4"), "./partial_x.mp4");
    EXPECT_EQ(partial_output_path("/d/\xFF.mp4"), "/d/partial_Mirava Media.mp4");
}

TEST(DownloadFiles, KeepPartialOutputAtTheSizeLimit)
{
    TempFolder dir;
    const auto out = dir.path / "o.mp4";
    const auto partial = dir.path / "partial_o.mp4";

    EXPECT_EQ(keep_partial_output(dir.path / "missing", out), std::nullopt);

    const auto small = dir.path / "temp_small";
    // One byte under the limit: the file is deleted and nothing is reported. Exactly at the limit,
    // further down, it is kept.
    write_bytes(small, PARTIAL_KEEP_MIN_BYTES - 1);
    EXPECT_EQ(keep_partial_output(small, out), std::nullopt);
    EXPECT_FALSE(fs::exists(small));

    write_bytes(partial, 10, 'o');  // an older partial is replaced
    const auto big = dir.path / "temp_big";
    write_bytes(big, PARTIAL_KEEP_MIN_BYTES, 'n');
    auto kept = keep_partial_output(big, out);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, (PartialOutput{partial, PARTIAL_KEEP_MIN_BYTES}));
    EXPECT_FALSE(fs::exists(big));
    EXPECT_EQ(fs::file_size(partial), PARTIAL_KEEP_MIN_BYTES);
    // The first byte tells the new content from the old partial, which was filled with 'o'.
    EXPECT_EQ(read_text(partial)[0], 'n');
}

TEST(DownloadFiles, FinalizeMovesTheTemporaryFileIntoPlace)
{
    TempFolder dir;
    const auto out = dir.path / "o.mp4";
    auto missing = finalize_download_file(dir.path / "temp_x", out);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Temporary file is missing; download cannot be completed.");

    write_bytes(out, 3, 'o');
    const auto temp = dir.path / "temp_x_o.mp4";
    write_bytes(temp, 7, 'n');
    auto size = finalize_download_file(temp, out);
    ASSERT_TRUE(size);
    // The size returned is that of the temporary file, 7 bytes, and not of the 3-byte file it
    // replaced.
    EXPECT_EQ(*size, 7u);
    EXPECT_EQ(read_text(out), "nnnnnnn");
    EXPECT_FALSE(fs::exists(temp));

    // A folder in the output's place cannot be replaced.
    const auto blocked = dir.path / "blocked.mp4";
    fs::create_directory(blocked);
    write_bytes(blocked / "inside", 1);
    write_bytes(temp, 7);
    auto failed = finalize_download_file(temp, blocked);
    ASSERT_FALSE(failed);
    // rfind with position 0 tests for a prefix; the system's own text behind it is checked just
    // for its error number.
    EXPECT_EQ(failed.error().message.rfind("Failed to replace existing file: ", 0), 0u) << failed.error().message;
    EXPECT_NE(failed.error().message.find("(os error "), std::string::npos);
    // After a failed replace the temporary file must still be there, as it holds the downloaded
    // data.
    EXPECT_TRUE(fs::exists(temp));
}

TEST(DownloadFiles, DeletingADownloadsFiles)
{
    TempFolder dir;
    const auto out = dir.path / "o.mp4";
    const auto temp = dir.path / "temp_1_o.mp4";
    write_bytes(temp, 1);
    write_bytes(out, 1);
    write_bytes(dir.path / "partial_o.mp4", 1);
    // Takes the temporary and the output path; partial_o.mp4 is not passed in but derived from the
    // output's name.
    EXPECT_TRUE(delete_download_files(temp, out));
    EXPECT_TRUE(fs::is_empty(dir.path));

    // Gone files and folders are skipped; blank text deletes nothing.
    fs::create_directory(dir.path / "folder.mp4");
    EXPECT_TRUE(delete_download_files(dir.path / "gone", dir.path / "folder.mp4"));
    EXPECT_TRUE(fs::exists(dir.path / "folder.mp4"));
    EXPECT_TRUE(delete_download_output("   "));

    // A task whose output is a kept partial file: that file and its own partial.
    const auto kept = dir.path / "partial_o.mp4";
    write_bytes(kept, 1);
    write_bytes(dir.path / "partial_partial_o.mp4", 1);
    write_bytes(out, 1);
    // The partial name is derived from the path given, so here it is partial_partial_o.mp4. The
    // finished o.mp4 is no relative of that path and has to survive.
    EXPECT_TRUE(delete_download_output(kept.string()));
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_FALSE(fs::exists(dir.path / "partial_partial_o.mp4"));
    EXPECT_TRUE(fs::exists(out));
}

TEST(DownloadFiles, OpensTheFolderWithXdgOpen)
{
    TempFolder dir;
    const auto bin = dir.path / "bin";
    fs::create_directories(bin);
    const auto seen = dir.path / "seen";
    {
        // The inner block closes the script before it is run, since Linux refuses to execute a
        // file that is still open for writing. The script records its argument count and first
        // argument.
        std::ofstream script(bin / "xdg-open");
        script << "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" << seen.string() << "'\n";
    }
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);

    runtime::Runtime rt(2);
    auto children = std::make_shared<platform::ChildRegistry>();
    runtime::TaskGroup tasks;
    // The space in the name shows that the path arrives as a single argument: the script must
    // record a count of 1 and the full path.
    const auto folder = dir.path / "Mirava folder";
    fs::create_directories(folder);
    auto opened = open_folder_in_file_manager(rt.executor(), children, tasks, folder);
    ASSERT_TRUE(opened) << opened.error().message;
    // The opener runs as a task, so its output and the registry can be read once the group is
    // done.
    testing::run_sync(rt, tasks.wait());
    EXPECT_EQ(read_text(seen), "1|" + folder.string());
    EXPECT_EQ(children->running(), 0u);  // reaped, no zombie

    ::setenv("PATH", (dir.path / "nothing").c_str(), 1);
    // PATH now names a folder that does not exist, so no xdg-open can be found and the call itself
    // returns the error. PATH is put back before the assert, which could leave the test.
    auto missing = open_folder_in_file_manager(rt.executor(), children, tasks, folder);
    ::setenv("PATH", old_path.c_str(), 1);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

}  // namespace
namespace {

using namespace std::chrono_literals;

// An ISO media box: its 32-bit size (header included), type and body.
std::string box(std::string_view type, std::string_view body)
{
    // The size covers the 8 header bytes and is written high byte first: box("moof", "f") is 9
    // bytes long and starts with 0, 0, 0, 9.
    const auto size = static_cast<std::uint32_t>(8 + body.size());
    std::string out{static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                    static_cast<char>(size)};
    out.append(type);
    out.append(body);
    return out;
}

TEST(DownloadFiles, SavedMediaMustBeWhole)
{
    TempFolder dir;
    const std::string ftyp = box("ftyp", std::string("isom\0\0\0\0", 8));
    const std::string mdat = box("mdat", std::string(5000, 'm'));
    const std::string moov = box("moov", box("mvhd", std::string(100, 'v')));
    // A 32-bit size of 1 says that the real size follows the type as 64 bits. Here it is 0x110, or
    // 272: 16 header bytes and 256 of body.
    std::string large_mdat = std::string("\0\0\0\x01mdat", 8) + std::string("\0\0\0\0\0\0\x01\x10", 8) +
                             std::string(0x110 - 16, 'm');  // a 64-bit size
    const std::string incomplete = "Failed to save file: the written file is incomplete.";
    struct Case {
        const char* name;
        const char* file;
        std::string bytes;
        std::string error;  // empty: whole
    };
    // An MP4 is whole when its boxes fill the file exactly and a moov is among them. The moov here
    // is 116 bytes, so keeping 50 of them cuts it. A box of size 0 runs to the end of the file and
    // swallows the moov behind it. The extension is matched in either letter case, and other
    // containers are not parsed.
    const Case cases[] = {
        {"index at the end", "a.mp4", ftyp + mdat + moov, ""},
        {"fragments", "a.mp4", ftyp + moov + box("moof", "f") + box("mdat", "d") + box("mfra", "r"), ""},
        {"64-bit box size", "a.MP4", ftyp + large_mdat + moov, ""},
        {"cut inside the index", "a.mp4", (ftyp + mdat + moov).substr(0, ftyp.size() + mdat.size() + 50), incomplete},
        {"cut inside a box header", "a.mp4", ftyp + mdat + moov.substr(0, 5), incomplete},
        {"no index", "a.mp4", ftyp + mdat, incomplete},
        {"a box to the end hides the index", "a.mp4", ftyp + std::string("\0\0\0\0mdat", 8) + moov, incomplete},
        {"zeros", "a.mp4", std::string(150000, '\0'), incomplete},
        {"nothing", "a.mp4", "", incomplete},
        {"another container is only read", "a.flv", std::string(1000, 'z'), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir.path / c.file;
        // The temporary stream closes at the end of this statement, so the check sees all the
        // bytes.
        std::ofstream(path, std::ios::binary) << c.bytes;
        auto checked = check_saved_media(path);
        EXPECT_EQ(checked ? std::string() : checked.error().message, c.error);
        fs::remove(path);
    }
    auto missing = check_saved_media(dir.path / "gone.mp4");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Failed to save file: No such file or directory (os error 2)");
}

TEST(DownloadFiles, AFinishedDownloadEndsWithItsFragmentIndex)
{
    TempFolder dir;
    const std::string ftyp = box("ftyp", std::string("isom\0\0\0\0", 8));
    const std::string moov = box("moov", box("mvhd", std::string(100, 'v')));
    const std::string fragments = box("moof", "f") + box("mdat", std::string(5000, 'd')) + box("moof", "g") +
                                  box("mdat", std::string(3000, 'e'));
    const std::string whole = ftyp + moov + fragments + box("mfra", "r");
    struct Case {
        const char* name;
        const char* file;
        std::string bytes;
        bool finished;
    };
    // Finished means more than whole: moov must come before the fragments and a complete mfra must
    // end the file. Without the mfra, a file cut between fragments has intact boxes and would look
    // complete. The mfra here is 9 bytes, so dropping 3 cuts it. The same bytes under .flv do not
    // count.
    const Case cases[] = {
        {"fragments and their index", "temp_out.mp4", whole, true},
        {"cut inside the index", "temp_out.mp4", whole.substr(0, whole.size() - 3), false},
        // A kill between two fragments leaves every box whole.
        {"cut between two fragments", "temp_out.mp4", ftyp + moov + fragments, false},
        {"cut inside a fragment", "temp_out.mp4", (ftyp + moov + fragments).substr(0, ftyp.size() + moov.size() + 100),
         false},
        {"not fragmented", "temp_out.mp4", ftyp + moov + box("mdat", "m"), false},
        {"no index at the start", "temp_out.mp4", ftyp + fragments + box("mfra", "r"), false},
        {"another container", "temp_out.flv", whole, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir.path / c.file;
        std::ofstream(path, std::ios::binary) << c.bytes;
        EXPECT_EQ(holds_finished_download(path), c.finished);
        fs::remove(path);
    }
    // A missing file is plainly not finished; unlike check_saved_media, this gives no error to
    // handle.
    EXPECT_FALSE(holds_finished_download(dir.path / "gone.mp4"));
}

TEST(DownloadFiles, OutputFolderMustTakeANewFile)
{
    TempFolder dir;
    // The output itself does not exist yet: the check is about its folder, tried with a probe
    // file.
    EXPECT_TRUE(check_output_folder(dir.path / "out.mp4"));
    EXPECT_TRUE(fs::is_empty(dir.path));  // the probe is gone again
    auto missing = check_output_folder(dir.path / "gone" / "out.mp4");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Failed to save file: No such file or directory (os error 2)");
}

TEST(DownloadFiles, InterruptedTemporaryFileIsTheNewestOfItsOutput)
{
    TempFolder dir;
    const auto output = dir.path / "out.mp4";
    EXPECT_FALSE(find_interrupted_temp(output));
    const auto older = dir.path / "temp_00000000000000000000000000000000_out.mp4";
    const auto newer = dir.path / "temp_ffffffffffffffffffffffffffffffff_out.mp4";
    for (const auto& p : {older, newer})
        std::ofstream(p) << "x";
    // Near misses: upper-case digits, too few digits, and text after the output name. They are
    // written after the two real candidates, so a loose match would make one of them the newest.
    // The folder below has a valid name but is no file.
    for (const char* other : {"temp_FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF_out.mp4", "temp_abc_out.mp4",
                              "temp_0123456789abcdef0123456789abcdef_out.mp4.part"})
        std::ofstream(dir.path / other) << "x";
    fs::create_directory(dir.path / "temp_0123456789abcdef0123456789abcdef_out.mp4");
    fs::last_write_time(older, fs::file_time_type::clock::now() - 1h);
    EXPECT_EQ(find_interrupted_temp(output), newer);
    // Now the file named with f's is the older one. The answer has to change with it, which shows
    // that the modification time decides and not the order of the names.
    fs::last_write_time(newer, fs::file_time_type::clock::now() - 2h);
    EXPECT_EQ(find_interrupted_temp(output), older);
}

}  // namespace
}  // namespace mirava::downloads
