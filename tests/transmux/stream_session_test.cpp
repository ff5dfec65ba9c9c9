#include "transmux/stream_session.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <future>

#include <algorithm>
#include <chrono>
#include <regex>

#include "platform/files.h"
#include "platform/folder_watch.h"
#include "support/fixture_server.h"
#include "support/loopback_client.h"
#include "support/manual_clock.h"
#include "support/task_wait.h"
#include "support/temp_home.h"
#include "support/test_media.h"
#include "transmux/session_folder.h"
#include "urls/file_url.h"

namespace mirava::transmux {
namespace {

namespace fs = std::filesystem;
using mirava::testing::FixtureServer;
using mirava::testing::run_sync;
using json = boost::json::value;

// A session start with a private base in a temporary folder, checked for
// leftovers: folders, listening sockets, children.
class StreamSessionTest : public ::testing::Test {
protected:
    StreamSessionTest()
        : log_(runtime::DiagnosticsLog::memory()), rt_(3), children_(std::make_shared<platform::ChildRegistry>()),
          tasks_(std::make_shared<runtime::TaskGroup>())
    {
        options_.make_folder = [this](const std::string& id) {
            ++folders_made_;
            return create_session_folder(base(), home_.path(), id);
        };
    }
    ~StreamSessionTest() override
    {
        children_->end_all();
        tasks_->abort_all();
        // The threads stop before anything the tasks use goes; the
        // io_context itself stays until the group's handles, whose strands
        // were made on it, have gone.
        rt_.stop();
    }

    fs::path base() const { return home_.path() / "MiravaStreamPlayback"; }
    SessionContext context() { return SessionContext{rt_.executor(), children_, tasks_, log_.get()}; }

    Result<StartedStreamSession> start(std::string url, models::StreamKind kind)
    {
        return run_sync(rt_, start_stream_session(context(), options_, std::move(url), kind));
    }

    // Nothing of a session is left: no task (its server's ends with its
    // listener), no listener, no folder, no child.
    void expect_nothing_left()
    {
        EXPECT_TRUE(testing::tasks_end_within(rt_, tasks_));
        EXPECT_EQ(testing::own_listening_sockets(), 0u);
        EXPECT_EQ(children_->running(), 0u);
        EXPECT_TRUE(!fs::exists(base()) || fs::is_empty(base()));
    }

    testing::TempHome home_;
    std::unique_ptr<runtime::DiagnosticsLog> log_;
    // Before the runtime: a wait dropped with its io_context leaves it then.
    testing::ManualClock clock_;
    // After the log (a task dropped with the io_context may still hold it),
    // before whatever holds tasks or I/O objects made on it.
    runtime::Runtime rt_;
    std::shared_ptr<platform::ChildRegistry> children_;
    std::shared_ptr<runtime::TaskGroup> tasks_;
    StreamStartOptions options_;
    int folders_made_ = 0;
};

// Whether ffmpeg has dropped the first segment of a live window, and
// written the ninth, by `until`: looked at each time it writes a file of
// the folder (and at least every second, the watch being only a hint).
boost::asio::awaitable<bool> window_moved(fs::path folder, std::chrono::steady_clock::time_point until)
{
    const auto executor = co_await boost::asio::this_coro::executor;
    platform::FolderWatch watch(executor, folder);
    for (;;) {
        if (!fs::exists(folder / "segment_00000.ts") && fs::exists(folder / "segment_00008.ts"))
            co_return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= until)
            co_return false;
        co_await watch.wait_change(std::min(until, now + std::chrono::seconds(1)));
    }
}

int ffprobe(const std::string& url, const std::string& extra = "")
{
    const std::string command = "ffprobe -v error -rw_timeout 5000000 " + extra + " -i '" + url + "' >/dev/null 2>&1";
    return std::system(command.c_str());
}

TEST_F(StreamSessionTest, HlsVodBecomesAPlayableLoopbackPlaylist)
{
    const auto& media = testing::test_media_dir();
    FixtureServer source(rt_, json{{"routes", {{"/", {{"dir", media.string()}}}}}});
    auto started = start(source.url("/vod/index.m3u8"), models::StreamKind::vod);
    ASSERT_TRUE(started) << started.error().message;
    const auto& prepared = started->prepared;
    EXPECT_TRUE(std::regex_match(prepared.id, std::regex("[0-9a-f]{32}")));
    std::smatch port;
    ASSERT_TRUE(std::regex_match(prepared.playback_url, port, std::regex(R"(http://127\.0\.0\.1:(\d+)/stream\.m3u8)")));
    EXPECT_EQ(started->session.folder, base() / prepared.id);
    EXPECT_EQ(ffprobe(prepared.playback_url), 0);
    const auto lines = log_->lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "stream playback ffmpeg start input=" + source.url("/vod/index.m3u8") +
                            " mode=Vod directory=" + started->session.folder.string());

    run_sync(rt_, end_stream_session(std::move(started->session)));
    expect_nothing_left();
    EXPECT_FALSE(testing::port_accepts(static_cast<std::uint16_t>(std::stoi(port[1]))));
}

TEST_F(StreamSessionTest, LiveFlvKeepsASlidingWindowOfSixSegments)
{
    const int source_port = testing::free_loopback_port();
    platform::SpawnOptions live;
    live.program = testing::fixtures_dir() + "/make_media.sh";
    live.args = {"live-flv", std::to_string(source_port), "40"};
    auto source = platform::Child::spawn(rt_.executor(), std::make_shared<platform::ChildRegistry>(), live);
    ASSERT_TRUE(source);
    ASSERT_TRUE(testing::wait_for_listener(source_port));

    // A URL path under /live/ is live by the URL rules alone.
    const std::string url = "http://127.0.0.1:" + std::to_string(source_port) + "/live/stream.flv";
    auto started = start(url, models::StreamKind::unknown);
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(ffprobe(started->prepared.playback_url), 0);

    // Wait (bounded) until ffmpeg has dropped its first segments.
    const fs::path folder = started->session.folder;
    if (!run_sync(rt_, window_moved(folder, std::chrono::steady_clock::now() + std::chrono::seconds(40)))) {
        std::string listing;
        for (const auto& entry : fs::directory_iterator(folder))
            listing += entry.path().filename().string() + " ";
        for (const auto& line : log_->lines())
            listing += "\n" + line;
        FAIL() << "the live window never moved: " << listing;
    }
    auto playlist = platform::read_file(folder / "stream.m3u8");
    ASSERT_TRUE(playlist);
    std::size_t entries = 0;
    for (std::size_t at = 0; (at = playlist->find("#EXTINF", at)) != std::string::npos; ++at)
        ++entries;
    EXPECT_LE(entries, 6u);
    EXPECT_EQ(playlist->find("#EXT-X-ENDLIST"), std::string::npos);
    EXPECT_EQ(playlist->find("segment_00000.ts"), std::string::npos);

    run_sync(rt_, end_stream_session(std::move(started->session)));
    (*source)->kill();
    expect_nothing_left();
}

TEST_F(StreamSessionTest, FailedStartsLeaveNothingBehind)
{
    FixtureServer stalled(rt_, json{{"routes", {{"/never.m3u8", {{"delay", 30}, {"body", "#EXTM3U\n"}}}}}});
    struct Case {
        const char* name;
        std::string url;
        std::string error;
        int folders;
        int attempts = READINESS_ATTEMPTS;
    };
    const Case cases[] = {
        {"neither flv nor hls", "http://127.0.0.1:1/clip.mp4", std::string(UNSUPPORTED_STREAM_SOURCE), 0},
        {"bad file url", "file:///v/%FF.m3u8", std::string(urls::FILE_URL_NOT_UTF8), 1},
        {"unreachable source", "http://127.0.0.1:1/gone.m3u8",
         std::string(PIPELINE_EXITED_EARLY) + "exit code: 1", 1},
        // Two seconds instead of fifteen.
        {"never ready", stalled.url("/never.m3u8"), std::string(PREPARE_TIMED_OUT), 1, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        folders_made_ = 0;
        options_.readiness_attempts = c.attempts;
        auto started = start(c.url, models::StreamKind::unknown);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().message, c.error);
        EXPECT_EQ(folders_made_, c.folders);
        expect_nothing_left();
    }
}

// The polls for a playlist that never comes keep to the clock they are
// handed: one move of it per poll, and the start gives up after the last
// without its quarter-minute passing.
TEST_F(StreamSessionTest, ReadinessPollsRunOnTheGivenClock)
{
    FixtureServer stalled(rt_, json{{"routes", {{"/never.m3u8", {{"delay", 30}, {"body", "#EXTM3U\n"}}}}}});
    options_.clock = &clock_;
    const SessionContext session_context = context();  // the start holds it by reference
    auto started = boost::asio::co_spawn(
        rt_.executor(),
        start_stream_session(session_context, options_, stalled.url("/never.m3u8"), models::StreamKind::unknown),
        boost::asio::use_future);
    int polls = 0;
    while (polls < READINESS_ATTEMPTS && clock_.pending_within(1)) {
        clock_.advance(std::chrono::milliseconds(250));
        ++polls;
    }
    ASSERT_EQ(started.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto result = started.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, PREPARE_TIMED_OUT);
    EXPECT_EQ(polls, READINESS_ATTEMPTS);
    expect_nothing_left();
}

TEST_F(StreamSessionTest, FfmpegDiesWithTheProgram)
{
    // A stand-in ffmpeg in the resources' Tools folder writes a ready
    // playlist and tells its parent-death signal: SIGKILL, since a session's
    // ffmpeg blocked on a stalled input outlives a SIGTERM.
    const fs::path tools = home_.path() / "res" / "Tools";
    fs::create_directories(tools);
    const fs::path seen = home_.path() / "seen";
    std::ofstream(tools / "ffmpeg") << "#!/usr/bin/env python3\nimport ctypes, time\nsig = ctypes.c_int()\n"
                                       "ctypes.CDLL(None).prctl(2, ctypes.byref(sig))\n"
                                       "open('" << seen.string() << "', 'w').write(str(sig.value))\n"
                                       "open('stream.m3u8', 'w').write('#EXTM3U\\n#EXTINF:2,\\nsegment_00000.ts\\n')\n"
                                       "time.sleep(30)\n";
    fs::permissions(tools / "ffmpeg", fs::perms::owner_all);
    options_.resource_dir = home_.path() / "res";
    auto started = start("http://127.0.0.1:1/live/a.m3u8", models::StreamKind::live);
    ASSERT_TRUE(started) << started.error().message;
    std::ifstream in(seen);
    int signal = 0;
    in >> signal;
    EXPECT_EQ(signal, SIGKILL);
    run_sync(rt_, end_stream_session(std::move(started->session)));
    expect_nothing_left();
}

TEST_F(StreamSessionTest, MissingFfmpegAndRefusedBaseFailBeforeAnythingRuns)
{
    const char* saved = std::getenv("PATH");
    const std::string path = saved ? saved : "";
    ::setenv("PATH", home_.path().c_str(), 1);
    auto no_ffmpeg = start("http://127.0.0.1:1/a.flv", models::StreamKind::unknown);
    ::setenv("PATH", path.c_str(), 1);
    ASSERT_FALSE(no_ffmpeg);
    EXPECT_EQ(no_ffmpeg.error().message, "ffmpeg was not found in the app bundle.");
    EXPECT_EQ(folders_made_, 0);

    fs::create_directory(home_.path() / "other");
    fs::create_directory_symlink(home_.path() / "other", base());
    auto linked = start("http://127.0.0.1:1/a.flv", models::StreamKind::unknown);
    ASSERT_FALSE(linked);
    EXPECT_NE(linked.error().message.find("is a symbolic link"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(home_.path() / "other"));
    fs::remove(base());
    expect_nothing_left();
}

}  // namespace
}  // namespace mirava::transmux
