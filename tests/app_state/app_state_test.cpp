/*
 * Exercises the application state on a real runtime and in temporary folders, from single
 * operations to the events sent to the windows. Most tests fill an AppStateInner, hand it to a
 * Fixture, run one coroutine to its end from the test thread and then judge a snapshot or the
 * files left on disk. Loading and restoring are tested against folders prepared with damaged or
 * half-written files. The last tests start a whole application and drive its event window with a
 * manual clock, so no test sleeps through the window.
 */
#include "app_state/app_state.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <fstream>
#include <string>
#include <vector>

#include "app_state/application.h"
#include "platform/files.h"
#include "runtime/runtime.h"
#include "support/manual_clock.h"
#include "support/temp_home.h"
#include "support/test_application.h"

using namespace mirava;
namespace asio = boost::asio;

namespace {

// Starts the coroutine on the runtime's threads and blocks the calling thread until its future is
// ready; an exception thrown inside comes out of get(). Call it from the test thread only: on a
// runtime thread it would block a worker that the coroutine may need.
template <class T>
T run_blocking(runtime::Runtime& rt, asio::awaitable<T> work)
{
    return asio::co_spawn(rt.executor(), std::move(work), asio::use_future).get();
}

models::CastMediaItem item(std::string id, std::string url)
{
    models::CastMediaItem i;
    i.id = std::move(id);
    i.url = std::move(url);
    i.title = "t";
    i.source = "DLNA";
    // Starts as unknown, so that setting live or vod later is a real change and an untouched item
    // can be told from an updated one.
    i.stream_kind = models::StreamKind::unknown;
    return i;
}

models::DownloadTask task(std::string id, std::string url, models::DownloadStatus status, std::string message)
{
    models::DownloadTask t;
    t.id = std::move(id);
    // Built from t.id because id has already been moved from.
    t.item = item("i" + t.id, std::move(url));
    t.status = status;
    t.message = std::move(message);
    // Speed and progress start at values that are neither empty nor final, so a test can see
    // whether finishing clears, keeps or raises them.
    t.speed = "1 MB/s";
    t.progress = 0.25;
    return t;
}

// Members are destroyed in reverse order: this handle on the state goes first, then the runtime,
// then the temporary folder, so the folder is still there while the other two wind down.
struct Fixture {
    mirava::testing::TempHome home;
    runtime::Runtime rt{2};
    std::shared_ptr<app_state::AppState> state;

    explicit Fixture(app_state::AppStateInner inner = {})
    {
        auto data = home.path() / "data";
        // The folder is made up front, but no downloads.json is put in it: a test that finds the
        // file knows that an operation on the state wrote it.
        std::filesystem::create_directories(data);
        state = std::make_shared<app_state::AppState>(rt.executor(), data, home.path() / "dl", std::move(inner));
    }
    std::filesystem::path downloads_file() const { return state->data_dir() / "downloads.json"; }
};

}  // namespace

TEST(AppState, UpdateStreamKindSpreadsOverItemsAndActiveTasks)
{
    app_state::AppStateInner inner;
    // The first two addresses differ in the case of scheme and host and in the order of the query,
    // yet must count as the same one; the third has another path and must stay out of it.
    inner.received_items = {item("new", "HTTP://Host.example/a.m3u8?b=2&a=1"), item("old", "http://host.example/a.m3u8?a=1&b=2"),
                            item("other", "http://host.example/b.m3u8")};
    // One task for each treatment: the running one takes the kind and a new message, the queued
    // one takes the kind but keeps its message, and the completed one keeps both.
    inner.downloads = {task("rec", "http://host.example/a.m3u8?a=1&b=2", models::DownloadStatus::downloading,
                            "Downloading"),
                       task("queued", "http://host.example/a.m3u8?a=1&b=2", models::DownloadStatus::pending, "Queued"),
                       task("done", "http://host.example/a.m3u8?a=1&b=2", models::DownloadStatus::completed,
                            "Completed")};
    Fixture f(std::move(inner));

    bool changed = false;
    auto first = run_blocking(f.rt, f.state->update_stream_kind_for_url("http://host.example/a.m3u8?a=1&b=2",
                                                                        models::StreamKind::live, &changed));
    ASSERT_TRUE(first);
    EXPECT_TRUE(changed);
    // Both "new" and "old" match and are updated; the one returned is the first in the list.
    EXPECT_EQ(first->id, "new");
    EXPECT_EQ(first->stream_kind, models::StreamKind::live);

    auto snap = run_blocking(f.rt, f.state->snapshot());
    EXPECT_EQ(snap.received_items[1].stream_kind, models::StreamKind::live);
    EXPECT_EQ(snap.received_items[2].stream_kind, models::StreamKind::unknown);
    EXPECT_EQ(snap.downloads[0].stream_kind, models::StreamKind::live);
    // The kind is held twice, in the task and in the item inside it, and the two must agree.
    EXPECT_EQ(snap.downloads[0].item.stream_kind, models::StreamKind::live);
    EXPECT_EQ(snap.downloads[0].message, "Recording");
    EXPECT_EQ(snap.downloads[1].stream_kind, models::StreamKind::live);
    EXPECT_EQ(snap.downloads[1].message, "Queued");
    EXPECT_EQ(snap.downloads[2].stream_kind, models::StreamKind::unknown);
    EXPECT_TRUE(std::filesystem::exists(f.downloads_file()));

    // The same kind again changes nothing.
    run_blocking(f.rt, f.state->update_stream_kind_for_url("http://host.example/a.m3u8?a=1&b=2",
                                                           models::StreamKind::live, &changed));
    EXPECT_FALSE(changed);

    // Going from live to vod must also take back the message, which the first call had turned from
    // "Downloading" into "Recording".
    run_blocking(f.rt, f.state->update_stream_kind_for_url("http://host.example/a.m3u8?a=1&b=2",
                                                           models::StreamKind::vod, &changed));
    EXPECT_TRUE(changed);
    snap = run_blocking(f.rt, f.state->snapshot());
    EXPECT_EQ(snap.downloads[0].message, "Downloading");
}

TEST(AppState, UpdateStreamKindWritesOnlyWhenATaskChanged)
{
    app_state::AppStateInner inner;
    inner.received_items = {item("a", "http://host.example/a.mp4")};
    // The task has the same address but is completed, so the update reaches the received item
    // alone.
    inner.downloads = {task("done", "http://host.example/a.mp4", models::DownloadStatus::completed, "Completed")};
    Fixture f(std::move(inner));

    EXPECT_TRUE(run_blocking(f.rt, f.state->update_stream_kind_for_url("http://host.example/a.mp4",
                                                                       models::StreamKind::vod)));
    // An address that matches nothing gives an empty result.
    EXPECT_FALSE(run_blocking(f.rt, f.state->update_stream_kind_for_url("http://host.example/zzz.mp4",
                                                                        models::StreamKind::vod)));
    // Neither call changed a task, and the file holds only tasks, so there was nothing to write.
    EXPECT_FALSE(std::filesystem::exists(f.downloads_file()));
}

TEST(AppState, FindItemByUrlReturnsTheNewestMatch)
{
    app_state::AppStateInner inner;
    // Both entries match, as the host's case doesn't count; the newest stands at the front of the
    // list and must win.
    inner.received_items = {item("newer", "http://HOST.example/v.mp4"), item("older", "http://host.example/v.mp4")};
    Fixture f(std::move(inner));
    auto found = run_blocking(f.rt, f.state->find_item_by_url("http://host.example/v.mp4"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, "newer");
}

TEST(AppState, FinishDownload)
{
    struct Case {
        models::DownloadStatus status;
        double progress;
    };
    // Only completion raises the progress to 1.0; a failed or stopped task keeps the 0.25 it had
    // reached.
    for (auto c : {Case{models::DownloadStatus::completed, 1.0}, Case{models::DownloadStatus::failed, 0.25},
                   Case{models::DownloadStatus::stopped, 0.25}}) {
        SCOPED_TRACE(static_cast<int>(c.status));
        app_state::AppStateInner inner;
        inner.downloads = {task("t", "http://host.example/a.mp4", models::DownloadStatus::downloading, "Downloading")};
        auto [tx, rx] = runtime::make_oneshot<bool>(boost::asio::system_executor());
        // Filed under the task's own id, by which finish_download must find and drop it. The
        // receiving end stays with the test, which can then watch the channel from the worker's
        // side.
        inner.download_stops.emplace("t", std::move(tx));
        Fixture f(std::move(inner));

        run_blocking(f.rt, f.state->finish_download("t", c.status, "done"));
        auto snap = run_blocking(f.rt, f.state->snapshot());
        EXPECT_EQ(snap.downloads[0].status, c.status);
        EXPECT_EQ(snap.downloads[0].message, "done");
        EXPECT_EQ(snap.downloads[0].speed, "");
        EXPECT_EQ(snap.downloads[0].progress, c.progress);
        // The stop sender was dropped unsent: the worker sees the channel closed.
        EXPECT_EQ(run_blocking(f.rt, rx.recv()), std::nullopt);
    }
}

TEST(AppState, FinishDownloadOfUnknownIdStillRewritesTheList)
{
    // The state starts with no tasks and no file, so the "[]" read below can only come from this
    // call: the list is written whether or not the id was found.
    Fixture f;
    run_blocking(f.rt, f.state->finish_download("nope", models::DownloadStatus::failed, "x"));
    auto text = platform::read_file(f.downloads_file());
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "[]");
}

TEST(AppState, NormalizeSettingsRefillsOnlyBlankIdentity)
{
    models::AppSettings s;
    // White space alone counts as blank, so this name is replaced, while the filled udn beside it
    // has to survive.
    s.device_name = " \t";
    s.udn = "uuid:keep";
    s.auto_play = true;
    auto n = app_state::normalize_settings(s, platform::random_uuids());
    // Only the fixed prefix is compared, because the rest of a generated name differs from run to
    // run.
    EXPECT_TRUE(n.device_name.starts_with("Mirava-"));
    EXPECT_EQ(n.udn, "uuid:keep");
    EXPECT_TRUE(n.auto_play);
    s.device_name = " Box ";
    EXPECT_EQ(app_state::normalize_settings(s, platform::random_uuids()).device_name, " Box ");  // stored names are not trimmed
}

TEST(AppState, LoadSetsAsideStandInsAndClearsLeftoverTemporaries)
{
    // A FIFO would hang a reader and /dev/zero would fill its memory: both
    // are damaged files, kept aside as "<name>.bad" like any other.
    mirava::testing::TempHome home;
    // This must be the folder that the default FolderPolicy finds under the temporary home; in
    // another one, load would never meet the files prepared here.
    const auto data = home.path() / ".local" / "share" / "Tellowmere" / "Mirava" / "data";
    std::filesystem::create_directories(data);
    ASSERT_EQ(::mkfifo((data / "settings.json").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", data / "downloads.json");
    // Leftovers of interrupted writes: the name of one of the two files, eight hex digits and
    // ".tmp", with JSON that breaks off after the first key.
    for (const char* name : {"settings.json.0123abcd.tmp", "settings.json.deadbeef.tmp", "downloads.json.00000000.tmp"})
        std::ofstream(data / name) << "{\"deviceName\":";
    // The same pattern behind a name that isn't one of the two files, so the clean-up must leave
    // it alone.
    std::ofstream(data / "notes.0123abcd.tmp") << "not ours";

    runtime::Runtime rt{1};
    auto state = app_state::AppState::load(rt.executor(), app_state::FolderPolicy{}, runtime::steady_clock(),
                                           platform::random_uuids());
    ASSERT_TRUE(state) << state.error().message;
    auto snap = run_blocking(rt, (*state)->snapshot());
    EXPECT_TRUE(snap.settings.device_name.starts_with("Mirava-"));
    EXPECT_TRUE(snap.downloads.empty());

    // symlink_status looks at the entry itself. A plain status would follow the second link to
    // /dev/zero and report a character device instead.
    EXPECT_TRUE(std::filesystem::is_fifo(std::filesystem::symlink_status(data / "settings.json.bad")));
    EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::symlink_status(data / "downloads.json.bad")));
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(data / "settings.json")));
    EXPECT_EQ(*platform::read_file(data / "downloads.json"), "[]");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(data))
        names.push_back(entry.path().filename().string());
    // A directory is listed in no fixed order, hence the sort. Comparing the whole list also
    // proves that the three temporaries are gone and nothing else was left behind.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"downloads.json", "downloads.json.bad", "notes.0123abcd.tmp",
                                               "settings.json", "settings.json.bad"}));
}

TEST(AppState, RestoreKeepsAKilledRunsTemporaryFileAsItsPartialOrItsOutput)
{
    // The program was killed while its tool wrote: the task comes back
    // stopped, listing what was written as a stop with keep would; or its
    // tool had finished the file, which is then the saved output.
    namespace fs = std::filesystem;
    mirava::testing::TempHome home;
    const fs::path output = home.path() / "out.mp4";
    // 32 hex digits, the length a temporary's name must have: "temp_0123_out.mp4" below has only
    // four and is left alone.
    const std::string hex = "0123456789abcdef0123456789abcdef";
    // In temps a size of 0 doesn't mean an empty file: it stands for the bytes of `finished`. An
    // expected size of 0 means that nothing was recovered.
    struct Case {
        const char* name;
        models::DownloadStatus status;
        std::vector<std::pair<std::string, std::size_t>> temps;  // name, size
        std::string output_path;                                 // what the task lists after
        std::uint64_t size;
        std::vector<std::string> files;                          // what is left in the folder
    };
    const std::string partial = (home.path() / "partial_out.mp4").string();
    // Fragments and the fragment index that ends a file its tool finished.
    auto box = [](std::string_view type, std::string_view body) {
        // An MP4 box starts with its length as four bytes, highest first, and that length counts
        // the 8 bytes of header: "ftyp" with "isom" gives 8 + 4 = 12, written 00 00 00 0C.
        const auto size = static_cast<std::uint32_t>(8 + body.size());
        return std::string{static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                           static_cast<char>(size)} +
               std::string(type) + std::string(body);
    };
    // The sizes add up to 12 + 9 + 9 + 150008 + 9 = 150047 bytes. The closing mfra box is what
    // sets this file apart from one cut off in the middle.
    const std::string finished = box("ftyp", "isom") + box("moov", "v") + box("moof", "f") +
                                 box("mdat", std::string(150000, 'm')) + box("mfra", "r");
    // Of the unfinished files, 150000 bytes are worth keeping as a partial and 1000 are not: that
    // file is deleted and the task goes on naming its output. A task that was already failed isn't
    // restored from its temporary at all.
    const Case cases[] = {
        {"large temp", models::DownloadStatus::downloading, {{"temp_" + hex + "_out.mp4", 150000}}, partial, 150000,
         {"partial_out.mp4"}},
        {"small temp", models::DownloadStatus::pending, {{"temp_" + hex + "_out.mp4", 1000}}, output.string(), 0, {}},
        // Its tool had ended and written its index: the file is the output.
        {"finished temp", models::DownloadStatus::downloading, {{"temp_" + hex + "_out.mp4", 0}}, output.string(),
         finished.size(), {"out.mp4"}},
        {"not a temp of this output", models::DownloadStatus::downloading,
         {{"temp_" + hex + "_other.mp4", 150000}, {"temp_0123_out.mp4", 150000}}, output.string(), 0,
         {"temp_" + hex + "_other.mp4", "temp_0123_out.mp4"}},
        {"a finished task leaves temps alone", models::DownloadStatus::failed, {{"temp_" + hex + "_out.mp4", 150000}},
         output.string(), 0, {"temp_" + hex + "_out.mp4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one folder, and each compares its full contents at the end, so whatever
        // the last case left must go first.
        for (const auto& entry : fs::directory_iterator(home.path()))
            fs::remove_all(entry.path());
        for (const auto& [name, size] : c.temps)
            std::ofstream(home.path() / name, std::ios::binary) << (size ? std::string(size, 'x') : finished);
        models::DownloadTask t = task("a", "http://h/live.m3u8", c.status, "Recording");
        t.output_path = output.string();
        auto restored = app_state::restore_download_task(t);
        EXPECT_EQ(restored.output_path, c.output_path);
        EXPECT_EQ(restored.downloaded_size, c.size);
        // The output's own path with bytes behind it means the file was finished and saved;
        // another path with bytes means a partial. With nothing recovered, only the path, the size
        // and the folder are checked.
        if (c.output_path == output.string() && c.size > 0) {
            EXPECT_EQ((std::pair{restored.status, restored.message}),
                      (std::pair{models::DownloadStatus::completed, std::string("Saved")}));
            EXPECT_EQ(restored.progress, 1.0);
            EXPECT_EQ(fs::file_size(restored.output_path), c.size);
        } else if (c.size > 0) {
            EXPECT_EQ((std::pair{restored.status, restored.message}),
                      (std::pair{models::DownloadStatus::stopped, std::string("Stopped after restart")}));
            // The 0.25 from before the restart isn't carried over to a stopped task.
            EXPECT_EQ(restored.progress, 0.0);
            EXPECT_EQ(fs::file_size(restored.output_path), c.size);
        }
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(home.path()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.files);
    }
}

namespace {

// An application whose windows record every state event; the fold is
// timed by a manual clock.
struct Windows {
    mirava::testing::TempHome home;
    mirava::testing::ManualClock clock;
    runtime::Runtime rt{2};
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> states;
    // Declared last and so released first, while the clock it points to and the mutex and list its
    // emit callback uses still exist.
    std::shared_ptr<app_state::Application> app;

    Windows()
    {
        app_state::ApplicationOptions options;
        // Runs on whichever thread sends the event, hence the lock. The event's name is ignored,
        // so whatever the application emits is counted.
        options.emit = [this](std::string_view, std::string payload) {
            std::lock_guard lock(mutex);
            states.push_back(std::move(payload));
            arrived.notify_all();
        };
        options.folders = mirava::testing::folders_in(home.path());
        options.clock = &clock;
        app = mirava::testing::start_test_application(rt, std::move(options));
    }
    std::vector<std::string> sent()
    {
        std::lock_guard lock(mutex);
        return states;
    }
    // The events once there are `count` of them (at most 10 s).
    std::vector<std::string> sent(std::size_t count)
    {
        std::unique_lock lock(mutex);
        // When the time runs out the list comes back shorter than asked, so the caller's size
        // check fails instead of the test hanging.
        arrived.wait_for(lock, std::chrono::seconds(10), [&] { return states.size() >= count; });
        return states;
    }
    void rename_and_announce(std::string name)
    {
        // The rename has ended and given the state back before the event is asked for, so the
        // event's snapshot can take the lock and sees the new name.
        run_blocking(rt, rename(app->state(), std::move(name)));
        run_blocking(rt, app_state::emit_state(*app));
    }
    static asio::awaitable<void> rename(app_state::AppState& state, std::string name)
    {
        // Holds the state until the coroutine ends.
        auto inner = co_await state.lock();
        inner->settings.device_name = std::move(name);
    }
};

bool names_device(const std::string& state, const std::string& name)
{
    // A plain text search in the JSON: it works for names without characters that JSON would
    // escape.
    return state.find("\"deviceName\":\"" + name + "\"") != std::string::npos;
}

}  // namespace

TEST(AppState, StateEventsAskedForWithinTheWindowGoOutAsOneAtItsEndWithTheLatestState)
{
    Windows windows;
    // At rest the event is out when the request returns: no window waited.
    windows.rename_and_announce("name 0");
    auto sent = windows.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(names_device(sent[0], "name 0"));

    // Nine more within the window: each returns at once, and none goes out
    // before the window's end.
    for (int i = 1; i < 10; ++i)
        windows.rename_and_announce("name " + std::to_string(i));
    // One millisecond short of the window nothing more may be out; the next millisecond completes
    // it and releases the folded event.
    windows.clock.advance(app_state::STATE_EVENT_FOLD_WINDOW - std::chrono::milliseconds(1));
    EXPECT_EQ(windows.sent().size(), 1u);
    windows.clock.advance(std::chrono::milliseconds(1));
    // The folded event is sent by a runtime thread after the clock has moved, so this waits for
    // it; the plain sent() could look too early.
    sent = windows.sent(2);
    ASSERT_EQ(sent.size(), 2u);
    // Names 1 to 8 are never sent: the event shows the state as it is when the window ends, not as
    // it was at each request.
    EXPECT_TRUE(names_device(sent[1], "name 9"));

    // After a quiet window a request goes out at once again.
    windows.clock.advance(app_state::STATE_EVENT_FOLD_WINDOW);
    // The folded event opened a window of its own, which has passed with no request, so this one
    // is out on return and needs no waiting.
    windows.rename_and_announce("later");
    sent = windows.sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_TRUE(names_device(sent[2], "later"));
}

// A request at rest returns once its own event is out, however many come
// while that event is on its way: those wait for the window, it does not.
TEST(AppState, ARequestAtRestWaitsForNoEventButItsOwn)
{
    Windows windows;
    std::promise<void> locked, release;
    auto release_future = release.get_future().share();
    // The state is held, so the first event's snapshot waits for it.
    auto holder = asio::co_spawn(
        windows.rt.executor(),
        [&]() -> asio::awaitable<void> {
            auto inner = co_await windows.app->state().lock();
            locked.set_value();
            // Blocks a whole runtime thread, not just this coroutine; the runtime's second thread
            // is left to run the two requests.
            release_future.wait();
        },
        asio::use_future);
    // The requests may start only once the state is held, or the first could finish before the
    // later one comes.
    locked.get_future().wait();
    // On one strand the later request runs once the first waits for the state.
    auto strand = asio::make_strand(windows.rt.executor());
    auto first = asio::co_spawn(strand, app_state::emit_state(*windows.app), asio::use_future);
    auto later = asio::co_spawn(strand, app_state::emit_state(*windows.app), asio::use_future);
    // It returns while the state is still locked, which shows that it waits neither for the
    // snapshot nor for the window.
    ASSERT_EQ(later.wait_for(std::chrono::seconds(10)), std::future_status::ready);  // the sender carries it
    release.set_value();
    holder.get();

    // No clock has moved: the first request is done with its event out.
    ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(windows.sent().size(), 1u);
    // The later request was folded, not lost: its event follows when the window ends.
    windows.clock.advance(app_state::STATE_EVENT_FOLD_WINDOW);
    EXPECT_EQ(windows.sent(2).size(), 2u);
}
