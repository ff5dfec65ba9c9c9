/*
 * Checks how a preview picture is made for a download, from the plain decisions up to whole child
 * processes. The first tests call functions that only decide: whether a URL can be previewed,
 * whether a task's file or its URL is the source, and which arguments ffmpeg gets. The later ones
 * run the generator against a shell script standing in for ffmpeg, which notes every seek point it
 * is given, so both the result and the order of tries can be compared. The last test runs the real
 * ffmpeg and is skipped where there is none. The fixtures stack: one owns the folder with the
 * files, the next adds the runtime, the child registry and the log.
 */
#include "thumbnails/thumbnails.h"

#include <gtest/gtest.h>

#include <fstream>

#include "models/media_rules.h"
#include "support/fixture_server.h"

namespace mirava::thumbnails {
namespace {

using namespace std::chrono_literals;
using mirava::testing::run_sync;
namespace fs = std::filesystem;

TEST(Thumbnails, PreviewableUrls)
{
    struct Case {
        const char* url;
        bool previewable;
    };
    const Case cases[] = {
        {"http://h/a.mp4", true},
        {"HTTPS://h/a.m3u8", true},
        {"file:///home/u/a.mp4", true},
        {"rtmp://h/app/room", false},
        {"/home/u/a.mp4", false},
        {"https://cache.video.iqiyi.com/a.m3u8?qd_index=prv&x=1", false},
        {"https://cache.video.iqiyi.com/a.m3u8?QD_INDEX=PRV", false},
        {"https://cache.video.iqiyi.com/a.m3u8?previewTime=30", false},
        {"https://cache.video.iqiyi.com/a.m3u8?ad265=1", false},
        {"https://cache.video.iqiyi.com/a.m3u8?x=1", true},   // no marker
        {"https://cache.video.iqiyi.com/a.mp4?ad265=1", true},  // not a playlist
        {"https://other.example/a.m3u8?qd_index=prv", true},    // another host
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(is_previewable_url(c.url), c.previewable);
    }
}

// A fresh folder for each test, holding one real file and one directory whose name looks like a
// video.
struct SourceTest : ::testing::Test {
    fs::path dir;
    SourceTest()
    {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/mirava-thumb-XXXXXX";
        dir = ::mkdtemp(pattern);
        // Four bytes that are no video: enough for a check that a file is there, but nothing a
        // real decoder can read. The temporary stream closes at the end of the statement, so the
        // bytes are on disk before a test starts.
        std::ofstream(dir / "clip.mp4") << "data";
        fs::create_directory(dir / "folder.mp4");
    }
    ~SourceTest() override
    {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    models::DownloadTask task(models::DownloadStatus status, std::uint64_t size, std::string output, std::string url)
    {
        auto t = models::new_download_task(models::CastMediaItem{.url = std::move(url)}, std::move(output),
                                           platform::random_uuids(), platform::system_wall_clock());
        // A new task does not have the state a case needs, so status and size are set by hand. The
        // size is independent of the file on disk, which lets a case claim 0 bytes for a file that
        // holds 4.
        t.status = status;
        t.downloaded_size = size;
        return t;
    }
};

TEST_F(SourceTest, ChoosesTheFileThenTheUrl)
{
    const auto file = (dir / "clip.mp4").string();
    const auto gone = (dir / "gone.mp4").string();
    struct Case {
        const char* name;
        models::DownloadTask task;
        std::optional<PreviewSource> source;  // nullopt: no previewable media
    };
    const PreviewSource local{PreviewSource::Kind::local, file, {}};
    const PreviewSource remote{PreviewSource::Kind::remote, {}, "https://h/a.mp4"};
    // The local file wins only if the status is completed or stopped, the recorded size is not 0
    // and the path names a regular file. Otherwise the URL is tried, and if that cannot be
    // previewed either there is an error. The "stopped" row has an rtmp URL, so its success can
    // come from the file alone.
    const Case cases[] = {
        {"completed with data", task(models::DownloadStatus::completed, 4, file, "https://h/a.mp4"), local},
        {"stopped with data", task(models::DownloadStatus::stopped, 4, file, "rtmp://h/r"), local},
        {"completed, size 0", task(models::DownloadStatus::completed, 0, file, "https://h/a.mp4"), remote},
        {"downloading", task(models::DownloadStatus::downloading, 4, file, "https://h/a.mp4"), remote},
        {"failed", task(models::DownloadStatus::failed, 4, file, "https://h/a.mp4"), remote},
        {"a folder in the file's place", task(models::DownloadStatus::completed, 4, (dir / "folder.mp4").string(),
                                               "https://h/a.mp4"),
         remote},
        {"blank path", task(models::DownloadStatus::completed, 4, "  ", "https://h/a.mp4"), remote},
        {"file deleted, rtmp URL", task(models::DownloadStatus::completed, 4, gone, "rtmp://h/r"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = preview_source(c.task);
        // Stops here on a mismatch, because the branch below dereferences both optionals.
        ASSERT_EQ(got.has_value(), c.source.has_value());
        if (got)
            EXPECT_EQ(*got, *c.source);
        else
            EXPECT_EQ(got.error().message, "The download does not have previewable media yet.");
    }
}

TEST(Thumbnails, LocalArguments)
{
    EXPECT_EQ(thumbnail_args("0.5", ffmpeg_args::FfmpegInput{"/d/a.mp4", {}}),
              (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-ss", "0.5", "-i", "/d/a.mp4",
                                        "-frames:v", "1", "-vf", "scale=320:-2", "-f", "image2pipe", "-vcodec",
                                        "mjpeg", "pipe:1"}));
    // Index 5 is the place right after "-ss" and its value, where "-i" stands when the input has
    // no options of its own. The input's options must come before "-i", since ffmpeg applies them
    // to the input that follows.
    EXPECT_EQ(thumbnail_args("0", ffmpeg_args::FfmpegInput{"http://h/a", {"-x", "y"}})[5], "-x");
}

// These members are destroyed before the base class removes the folder, so the runtime is gone by
// the time the script and its files are deleted.
struct RunTest : SourceTest {
    runtime::Runtime rt{2};
    std::shared_ptr<platform::ChildRegistry> children = std::make_shared<platform::ChildRegistry>();
    std::unique_ptr<runtime::DiagnosticsLog> log = runtime::DiagnosticsLog::memory();

    // A stand-in ffmpeg; $5 is the seek point.
    ThumbnailTools fake(const std::string& body, std::chrono::milliseconds timeout = 8s)
    {
        auto path = dir / "fake-ffmpeg";
        std::ofstream script(path);
        // "$0.seeks" puts the record beside the script as fake-ffmpeg.seeks. With the real
        // argument order $5 is the value after "-ss", and appending gives one line per run.
        script << "#!/bin/sh\necho \"$5\" >> \"$0.seeks\"\n" << body << "\n";
        // Closed before it is run: this flushes the text, and Linux refuses to execute a file that
        // is still open for writing.
        script.close();
        fs::permissions(path, fs::perms::owner_all);
        return ThumbnailTools{rt.executor(), children, path, ffmpeg_args::DirectCdn{}, timeout, log.get()};
    }

    // Reads the record and deletes it, so the next case starts from nothing. It is empty if the
    // script never ran.
    std::string seeks()
    {
        std::ifstream in(dir / "fake-ffmpeg.seeks");
        std::string all(std::istreambuf_iterator<char>(in), {});
        fs::remove(dir / "fake-ffmpeg.seeks");
        return all;
    }

    Result<std::string> local(const ThumbnailTools& tools)
    {
        return run_sync(rt, generate_thumbnail(tools, PreviewSource{PreviewSource::Kind::local, dir / "clip.mp4", {}}));
    }
};

TEST_F(RunTest, SeekPointsSizeLimitAndTimeOut)
{
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::size_t> size;  // nullopt: fails with `error`
        std::string error;
        std::string seeks;
        std::chrono::milliseconds timeout = 8s;
    };
    // The seek points are tried in the order 0.5, 0.1, 0 until one gives usable output, and the
    // error kept is that of the last try. A run that exits with 0 but prints nothing counts as a
    // failure, as does output above 2 MiB (2097152 bytes). The time limit holds for each run: the
    // hanging case takes about 3 x 300 ms. Its "exec" makes sleep take the shell's place, so
    // killing the child leaves no sleep behind holding the pipe.
    const Case cases[] = {
        {"first point", "printf 'JPEG'", 4, "", "0.5\n"},
        {"nothing at 0.5, a frame at 0.1", "[ \"$5\" = 0.1 ] && printf 'JPEG'; exit 0", 4, "", "0.5\n0.1\n"},
        {"exactly the limit", "head -c 2097152 /dev/zero", 2097152, "", "0.5\n"},
        {"one byte over, then a frame",
         "if [ \"$5\" = 0.5 ]; then head -c 2097153 /dev/zero; else printf 'J'; fi", 1, "", "0.5\n0.1\n"},
        {"every point fails", "exit 1", std::nullopt, "ffmpeg could not read a preview frame at 0s.",
         "0.5\n0.1\n0\n"},
        {"too large at the last point", "head -c 2097153 /dev/zero", std::nullopt,
         "Thumbnail output was unexpectedly large.", "0.5\n0.1\n0\n"},
        {"hangs", "exec sleep 30", std::nullopt, "Thumbnail generation timed out.", "0.5\n0.1\n0\n", 300ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = local(fake(c.body, c.timeout));
        ASSERT_EQ(got.has_value(), c.size.has_value()) << (got ? "" : got.error().message);
        if (got)
            EXPECT_EQ(got->size(), *c.size);
        else
            EXPECT_EQ(got.error().message, c.error);
        EXPECT_EQ(seeks(), c.seeks);
    }
    EXPECT_EQ(children->running(), 0u);  // the hung runs were killed and reaped

    auto missing = local(ThumbnailTools{rt.executor(), children, dir / "no-ffmpeg", ffmpeg_args::DirectCdn{}, 8s,
                                        log.get()});
    ASSERT_FALSE(missing);
    // A program that cannot be started reports the system's own error, not the message about an
    // unreadable frame.
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

// The real ffmpeg: a damaged file, then a URL that is not there either.
TEST_F(RunTest, DamagedFileFallsBackToTheUrl)
{
    auto ffmpeg = platform::find_program("ffmpeg");
    if (!ffmpeg)
        GTEST_SKIP() << "no ffmpeg";
    mirava::testing::FixtureServer server(rt, {{"routes", {{"/gone.mp4", {{"status", 404}}}}}});
    // Completed, with a size and an existing file, so the file is chosen first; its four bytes of
    // text then make ffmpeg fail and lead on to the URL.
    auto t = task(models::DownloadStatus::completed, 4, (dir / "clip.mp4").string(), server.url("/gone.mp4"));
    auto got = run_sync(rt, thumbnail_for_task(ThumbnailTools{rt.executor(), children, *ffmpeg,
                                                              ffmpeg_args::DirectCdn{}, 8s, log.get()}, t));
    ASSERT_FALSE(got);
    // Both failures are kept, the file's first, and each names the last seek point, 0s.
    EXPECT_EQ(got.error().message,
              "ffmpeg could not read a preview frame at 0s.; URL fallback failed: ffmpeg could not read a preview "
              "frame at 0s.");
    EXPECT_EQ(server.requests().size(), 3u);  // one request per seek point
}

}  // namespace
}  // namespace mirava::thumbnails
