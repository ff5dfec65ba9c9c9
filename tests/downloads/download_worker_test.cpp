/*
 * Runs run_download against small scripts that stand in for ffmpeg and against FakeStore, an
 * in-memory task that records the worker's calls, then compares those calls and the files left in
 * a temporary directory with the expected ones. The first tests start no process and check the
 * helpers for speed texts, event choice and argument lists. WorkerTest::run passes the store and a
 * one-shot stop channel to the worker, and sends a stop value only after the script has reported
 * through a fifo that it runs. Recorded calls pile up in FakeStore, so a test with several runs
 * clears them in between.
 */
#include "downloads/download_worker.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include "models/media_rules.h"
#include "support/fixture_server.h"

namespace mirava::downloads {
namespace {

using namespace std::chrono_literals;
using mirava::testing::run_sync;
namespace asio = boost::asio;

TEST(DownloadSpeed, Texts)
{
    struct Case {
        double speed;
        std::string text;
    };
    // Rounding does not move a value to the next unit: 1048575 is one byte short of a megabyte, so
    // it stays in KB and rounds up to 1024. Zero, negative and non-finite speeds give an empty
    // text.
    const Case cases[] = {
        {0, ""},
        {-5, ""},
        {std::numeric_limits<double>::infinity(), ""},
        {std::nan(""), ""},
        {7, "7 B/s"},
        {1023.7, "1024 B/s"},  // the threshold is tested before rounding
        {1024, "1 KB/s"},
        {512 * 1024, "512 KB/s"},
        {1048575, "1024 KB/s"},
        {1048576, "1.0 MB/s"},
        {1.5 * 1048576, "1.5 MB/s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.speed);
        EXPECT_EQ(format_download_speed(c.speed), c.text);
    }
    EXPECT_EQ(measure_speed(100, 100, 1s), 0);  // no growth: no speed, not 0 B/s
    EXPECT_EQ(measure_speed(100, 50, 1s), 0);
    EXPECT_EQ(measure_speed(0, 100, 0s), 0);
    EXPECT_DOUBLE_EQ(measure_speed(1000, 3000, 500ms), 4000);
}

TEST(DownloadEvents, ReadyBranchInCyclicOrderFromTheDraw)
{
    struct Case {
        std::array<bool, 3> ready;
        int start;
        int picked;
    };
    // The search starts at the drawn index and wraps round. With branches 0 and 2 ready and start
    // 1, branch 1 is skipped and 2 wins; with only branch 1 ready and start 2, it goes 2, 0, 1. No
    // ready branch gives -1.
    const Case cases[] = {
        {{true, true, true}, 0, 0}, {{true, true, true}, 1, 1}, {{true, true, true}, 2, 2},
        {{true, false, true}, 1, 2}, {{false, true, false}, 2, 1}, {{false, false, false}, 0, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pick_ready_branch(c.ready, c.start), c.picked);
}

TEST(DownloadEvents, AnArrivedStopGoesBeforeAnExitOfTheSameTurn)
{
    // Index 0 is the stop and wins for each possible draw, where pick_ready_branch would return 1
    // for three ready branches and start 1.
    for (int start = 0; start < 3; ++start) {
        EXPECT_EQ(pick_download_event({true, true, true}, start), 0);
        EXPECT_EQ(pick_download_event({true, false, true}, start), 0);
    }
    // Without a stop the draw decides again between the other two, so neither is always preferred.
    EXPECT_EQ(pick_download_event({false, true, true}, 1), 1);
    EXPECT_EQ(pick_download_event({false, true, true}, 2), 2);
    EXPECT_EQ(pick_download_event({false, false, false}, 0), -1);
}

TEST(DownloadArgs, FfmpegAndCurlLists)
{
    // The input options must come out before "-i", because ffmpeg applies options to the file that
    // follows them.
    ffmpeg_args::FfmpegInput input{"http://h/a.m3u8", {"-rw_timeout", "1"}};
    // An MP4 is written in fragments, whatever its source; an FLV has none.
    EXPECT_EQ(ffmpeg_download_args(input, "/d/temp_x_o.mp4"),
              (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-rw_timeout", "1",
                                        "-i", "http://h/a.m3u8", "-c", "copy", "-movflags", "+frag_keyframe",
                                        "/d/temp_x_o.mp4"}));
    EXPECT_EQ(ffmpeg_download_args(ffmpeg_args::FfmpegInput{"http://h/live.flv", {}}, "/d/temp_x_o.flv"),
              (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i",
                                        "http://h/live.flv", "-c", "copy", "/d/temp_x_o.flv"}));
    ffmpeg_args::DirectSource source{"http://pull.xhscdn.com/live/a.flv", "pull.xhscdn.com",
                                     boost::asio::ip::make_address_v4("203.0.113.10"),
                                     boost::asio::ip::make_address_v4("192.168.1.2")};
    auto curl = curl_download_args(source, "/d/temp_x_o.flv");
    // The expected list is built with the same source helper, so this checks only that the output
    // option is appended after the unchanged source arguments.
    auto want = ffmpeg_args::curl_source_args(source);
    want.insert(want.end(), {"--output", "/d/temp_x_o.flv"});
    EXPECT_EQ(curl, want);
}

// The shared list as the worker sees it: one task and every call in order.
struct FakeStore {
    // Guards the records below, since the worker's callbacks run on the runtime's threads and not
    // on the test's.
    std::mutex mutex;
    // record_tick writes through this without a check, so it may be empty only in a run that ends
    // before the first tick.
    std::optional<models::DownloadTask> task;
    std::vector<std::string> calls;
    std::vector<std::uint64_t> tick_sizes;

    void note(std::string call)
    {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }

    // The callbacks capture this object by pointer, so it has to outlive the worker that holds the
    // store.
    DownloadTaskStore store()
    {
        DownloadTaskStore s;
        s.find = [this]() -> asio::awaitable<std::optional<models::DownloadTask>> {
            note("find");
            co_return task;
        };
        s.mark_downloading = [this]() -> asio::awaitable<void> {
            note("downloading");
            co_return;
        };
        s.record_tick = [this](std::uint64_t size, std::string speed) -> asio::awaitable<void> {
            // The lock covers the call and the task fields together. Calling note() here would
            // lock the same non-recursive mutex twice and hang.
            std::lock_guard lock(mutex);
            calls.push_back("tick");
            tick_sizes.push_back(size);
            task->downloaded_size = size;
            task->speed = speed;
            co_return;
        };
        s.record_partial = [this](std::optional<PartialOutput> partial) -> asio::awaitable<void> {
            // Only the file name and size are recorded, which keeps the random directory name out
            // of the expected lists.
            note(partial ? "partial " + partial->path.filename().string() + " " + std::to_string(partial->size)
                         : "partial none");
            co_return;
        };
        s.finish = [this](models::DownloadStatus status, std::string message) -> asio::awaitable<void> {
            note(std::string(models::download_status_json_text(status)) + " " + message);
            co_return;
        };
        s.complete = [this](std::uint64_t size) -> asio::awaitable<void> {
            note("completed " + std::to_string(size));
            co_return;
        };
        s.publish = [this]() -> asio::awaitable<void> {
            note("publish");
            co_return;
        };
        return s;
    }

    // The calls without ticks and the publishes that follow them.
    std::vector<std::string> endings()
    {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        // The number of ticks depends on timing, so they are dropped to make the list comparable.
        // This relies on a publish directly after each tick: find, downloading, publish, tick,
        // publish, completed becomes find, downloading, publish, completed.
        for (std::size_t i = 0; i < calls.size(); ++i) {
            if (calls[i] == "tick") {
                ++i;  // its publish
                continue;
            }
            out.push_back(calls[i]);
        }
        return out;
    }
};

// The line of a stand-in tool that says it runs (see WorkerTest::run).
const std::string READY = "printf r > \"$0.ready\"\n";

// Gives each test its own directory, task and runtime. Members are destroyed in reverse order, so
// the runtime goes last, after the log and the reader group that its tasks use.
struct WorkerTest : ::testing::Test {
    runtime::Runtime rt{2};
    std::shared_ptr<platform::ChildRegistry> children = std::make_shared<platform::ChildRegistry>();
    runtime::TaskGroup readers;
    std::unique_ptr<runtime::DiagnosticsLog> log = runtime::DiagnosticsLog::memory();
    fs::path dir;
    FakeStore fake;

    WorkerTest()
    {
        // A writable array is needed because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/mirava-worker-XXXXXX";
        dir = ::mkdtemp(pattern);
        fake.task = models::new_download_task(
            models::CastMediaItem{.id = "i", .url = "http://127.0.0.1:9/media/a.mp4", .title = "a",
                                  .stream_kind = models::StreamKind::vod},
            (dir / "out.mp4").string(), platform::random_uuids(), platform::system_wall_clock());
    }
    ~WorkerTest() override
    {
        // Stderr readers can outlast the worker and hold a reference to the log, so they must end
        // before the members are destroyed.
        run_sync(rt, readers.wait());
        // With an error code a failed removal is ignored; an exception leaving a destructor would
        // end the test program.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // A stand-in for ffmpeg: `out` is its last argument (the temporary file).
    fs::path fake_tool(const std::string& body)
    {
        // The path is the same on each call, so a new script replaces the one before it. The
        // "fake-" prefix also makes files() skip the script and what it writes beside itself.
        auto path = dir / "fake-ffmpeg";
        std::ofstream script(path);
        // The loop leaves the last argument in $out. The arguments are saved with NUL separators,
        // so spaces or line breaks inside one do not split it.
        script << "#!/bin/sh\nfor a; do out=\"$a\"; done\nprintf '%s\\0' \"$@\" > \"$0.args\"\n" << body << "\n";
        // Closing flushes the script and ends the write access; Linux refuses to execute a file
        // that is still open for writing.
        script.close();
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }

    DownloadTools tools(fs::path ffmpeg, std::chrono::milliseconds grace = 2s)
    {
        return DownloadTools{rt.executor(), children, readers, *log, std::move(ffmpeg), "curl",
                             ffmpeg_args::DirectCdn{}, grace};
    }

    // Runs the worker; `stop` (when given) is sent once the tool has said
    // that it runs by writing to the pipe "$0.ready" (READY).
    void run(DownloadTools t, std::optional<bool> stop = std::nullopt)
    {
        // The sender lives until run() returns, so without a stop value the worker sees neither a
        // message nor a closed channel while it works.
        auto [tx, rx] = runtime::make_oneshot<bool>(rt.executor());
        // Taken before the tools are moved into the worker below.
        const std::string ready = t.ffmpeg.string() + ".ready";
        auto work = run_download(std::move(t), fake.store(), std::move(rx));
        if (!stop) {
            run_sync(rt, std::move(work));
            return;
        }
        ::unlink(ready.c_str());
        // An earlier run in the same test leaves its fifo behind, and mkfifo fails on an existing
        // name, hence the unlink first.
        ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
        // Open before the tool starts, so that its write finds a reader.
        const int fd = ::open(ready.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        auto done = asio::co_spawn(rt.executor(), std::move(work), asio::use_future);
        pollfd said{fd, POLLIN, 0};
        // The wait is bounded at 20 seconds. A failure here must not return early: the worker is
        // already running with references to the fixture, so the stop still has to be sent and the
        // result awaited.
        EXPECT_EQ(::poll(&said, 1, 20000), 1) << "the tool never said that it runs";
        ::close(fd);
        // False keeps a large enough partial file, true deletes it.
        tx.send(*stop);
        // Blocks until the worker has ended and rethrows what it threw, so the checks after run()
        // see final state.
        done.get();
    }

    std::vector<fs::path> files() const
    {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().rfind("fake-", 0) != 0)
                out.push_back(e.path().filename());
        // Directory iteration has no fixed order, so the names are sorted before they are
        // compared.
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(WorkerTest, SuccessPublishesTicksThenSaves)
{
    // A whole MP4 of 150000 bytes: its type, an index and the media.
    auto tool = fake_tool(
        "printf '\\000\\000\\000\\020ftypisom\\000\\000\\000\\000\\000\\000\\000\\010moov"
        "\\000\\002\\111\\330mdat' > \"$out\"; head -c 149968 /dev/zero >> \"$out\"; sleep 1.5; exit 0");
    // The box sizes add up to the whole file: 16 bytes of ftyp, 8 of moov and 149976 of mdat,
    // which is its 8-byte header plus 149968 zeros. That makes 150000, so the file counts as
    // complete and is saved.
    run(tools(tool));
    EXPECT_EQ(fake.endings(), (std::vector<std::string>{"find", "downloading", "publish", "completed 150000",
                                                         "publish"}));
    // The script sleeps for 1.5 seconds after writing, which leaves time for several ticks, the
    // last of them seeing the full size.
    ASSERT_GE(fake.tick_sizes.size(), 2u);
    EXPECT_EQ(fake.tick_sizes.back(), 150000u);
    EXPECT_EQ(files(), (std::vector<fs::path>{"out.mp4"}));
    EXPECT_EQ(fs::file_size(dir / "out.mp4"), 150000u);

    // The argument list as ffmpeg gets it, the temporary file last.
    std::ifstream args_file(tool.string() + ".args");
    std::vector<std::string> args;
    for (std::string line; std::getline(args_file, line, '\0');)
        args.push_back(line);
    ASSERT_FALSE(args.empty());
    // The middle of the temporary name differs between runs, so only its start and its 8-character
    // end are checked. The real name is then reused to build the expected list.
    auto temp_name = fs::path(args.back()).filename().string();
    EXPECT_EQ(temp_name.rfind("temp_", 0), 0u);
    EXPECT_EQ(temp_name.substr(temp_name.size() - 8), "_out.mp4");
    auto want = ffmpeg_download_args(
        ffmpeg_args::FfmpegInput{fake.task->item.url,
                                 ffmpeg_args::ffmpeg_http_input_options(fake.task->item.url,
                                                                        std::nullopt)}, args.back());
    EXPECT_EQ(args, want);
    EXPECT_EQ(log->lines().front(),
              "download ffmpeg start input=http://127.0.0.1:9/media/a.mp4 output=" + fake.task->output_path +
                  " streamKind=Vod");
}

TEST_F(WorkerTest, FailuresKeepWhatWasWritten)
{
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::string> endings;
        std::vector<fs::path> files;
    };
    // The exit status alone does not decide the result: three cases exit with 0 and still fail,
    // for a missing file, a write error on stderr or content that is no whole MP4. The 150000-byte
    // files are kept under a partial name, the 1000-byte one is deleted. A death by signal 9 is
    // reported as 128 + 9 = 137.
    const Case cases[] = {
        {"non-zero exit with stderr, large partial",
         "head -c 150000 /dev/zero > \"$out\"; echo 'Server returned 404 Not Found' >&2; exit 1",
         {"find", "downloading", "publish", "partial partial_out.mp4 150000",
          "failed ffmpeg exited with exit code: 1: Server returned 404 Not Found", "publish"},
         {"partial_out.mp4"}},
        {"silent exit, small partial deleted", "head -c 1000 /dev/zero > \"$out\"; exit 8",
         {"find", "downloading", "publish", "partial none", "failed ffmpeg exited with exit code: 8", "publish"},
         {}},
        {"success without a file", "exit 0",
         {"find", "downloading", "publish", "partial none",
          "failed Temporary file is missing; download cannot be completed.", "publish"},
         {}},
        {"success, but the end of the file could not be written",
         "head -c 150000 /dev/zero > \"$out\"; echo \"Error writing trailer of $out: No space left on device\" >&2",
         {"find", "downloading", "publish", "partial partial_out.mp4 150000",
          "failed Failed to save file: No space left on device (os error 28)", "publish"},
         {"partial_out.mp4"}},
        {"success with a cut MP4", "head -c 150000 /dev/zero > \"$out\"; exit 0",
         {"find", "downloading", "publish", "partial partial_out.mp4 150000",
          "failed Failed to save file: the written file is incomplete.", "publish"},
         {"partial_out.mp4"}},
        {"killed by a signal", "kill -9 $$",
         {"find", "downloading", "publish", "partial none", "failed ffmpeg exited with exit code: 137", "publish"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so the calls and files of the case before must go first.
        fake.calls.clear();
        for (const auto& f : files())
            fs::remove(dir / f);
        run(tools(fake_tool(c.body)));
        EXPECT_EQ(fake.endings(), c.endings);
        EXPECT_EQ(files(), c.files);
    }
}

TEST_F(WorkerTest, EveryMp4IsWrittenInFragmentsAndDiesWithTheProgram)
{
    // The tool tells what it was started with: its parent-death signal (a
    // script in between would lose it: a fork clears it) and its options.
    auto path = dir / "fake-ffmpeg";
    // The stream is a temporary that closes at the end of this statement, before the file is
    // executed. The script leaves out its last argument, the temporary file, and exits with 3, so
    // the download itself fails; only the report it wrote matters here.
    std::ofstream(path) << "#!/usr/bin/env python3\nimport ctypes, sys\nsig = ctypes.c_int()\n"
                           "ctypes.CDLL(None).prctl(2, ctypes.byref(sig))\n"
                           "open(sys.argv[0] + '.seen', 'w').write('%d %s' % (sig.value, ' '.join(sys.argv[1:-1])))\n"
                           "sys.exit(3)\n";
    fs::permissions(path, fs::perms::owner_all);
    for (const auto kind : {models::StreamKind::live, models::StreamKind::vod}) {
        SCOPED_TRACE(std::string(models::debug_stream_kind(kind)));
        fake.task->stream_kind = kind;
        run(tools(path));
        std::ifstream in(path.string() + ".seen");
        std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // 9 is SIGKILL. The space after it keeps a longer number that starts with 9 from matching.
        EXPECT_EQ(seen.rfind("9 ", 0), 0u) << seen;
        EXPECT_NE(seen.find("-c copy -movflags +frag_keyframe"), std::string::npos) << seen;
    }
}

TEST_F(WorkerTest, StartFailureAndMissingTask)
{
    // The task is marked and published before the start is tried, so a failed start still needs
    // its own final status. No partial call comes, as nothing was written.
    run(tools(dir / "no-such-ffmpeg"));
    EXPECT_EQ(fake.endings(), (std::vector<std::string>{
                                  "find", "downloading", "publish",
                                  "failed Failed to start ffmpeg: No such file or directory (os error 2)", "publish"}));

    fake.calls.clear();
    // With no task found the worker returns at once and neither marks nor publishes anything.
    fake.task.reset();
    run(tools(dir / "no-such-ffmpeg"));
    EXPECT_EQ(fake.endings(), (std::vector<std::string>{"find"}));
}

TEST_F(WorkerTest, StopEndsTheToolGracefullyAndKeepsOrDeletes)
{
    // The tool closes its file when interrupted, as ffmpeg writes its index.
    const std::string graceful =
        "trap 'printf closed >> \"$out\"; exit 255' INT\nhead -c 150000 /dev/zero > \"$out\"\n" + READY +
        "while :; do sleep 0.1; done";
    // The handler appends the 6 bytes of "closed", so 150006 proves that the tool was interrupted
    // and given time to finish. The shell runs a trap only after its current command ends, hence
    // the short sleeps. Its exit code 255 does not turn the stop into a failure.
    run(tools(fake_tool(graceful)), false);
    EXPECT_EQ(fake.endings(), (std::vector<std::string>{"find", "downloading", "publish",
                                                         "partial partial_out.mp4 150006",
                                                         "stopped Download stopped by user.", "publish"}));
    EXPECT_EQ(files(), (std::vector<fs::path>{"partial_out.mp4"}));

    fake.calls.clear();
    run(tools(fake_tool(graceful)), true);
    EXPECT_EQ(fake.endings(), (std::vector<std::string>{"find", "downloading", "publish", "partial none",
                                                         "stopped Download stopped by user.", "publish"}));
    EXPECT_EQ(files(), std::vector<fs::path>{});  // the older partial file went too

    // A tool that ignores the interrupt is killed after the grace time.
    fake.calls.clear();
    const auto started = std::chrono::steady_clock::now();
    // An ignored signal stays ignored across exec, so the sleep ignores the interrupt too. As exec
    // keeps the process id, the kill reaches the sleep itself and not just a parent shell.
    run(tools(fake_tool("trap '' INT\nhead -c 200000 /dev/zero > \"$out\"\n" + READY + "exec sleep 30"), 300ms),
        false);
    // Far below the 30 seconds of the sleep, so passing means the tool was killed and not waited
    // out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    // Index 3 follows find, downloading and publish.
    EXPECT_EQ(fake.endings()[3], "partial partial_out.mp4 200000");
    EXPECT_EQ(children->running(), 0u);
}

}  // namespace
}  // namespace mirava::downloads
