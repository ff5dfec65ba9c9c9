// The built player page in real player windows of the shell (WebKitGTK):
// it asks the core for a stream session, plays the session's loopback HLS
// playlist through hls.js, reports its state, and when the window manager
// closes the window it reports "stopped" and stops the session before the
// window goes. What a user sees is read from the window's own pixels. The
// core's playback commands are stand-ins that record what the page sent;
// the playlists are test media served on loopback, one of them growing
// while it plays, as a playlist does while the core still remuxes it.
#include "shell/shell.h"

#include <gtest/gtest.h>

#include "brotli_support.h"
#include "gtk_loop.h"
#include "shell_application.h"
#include "support/fixture_server.h"
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "app_state/application.h"
#include "commands/command_table.h"
#include "runtime/diagnostics_log.h"
#include "runtime/runtime.h"
#include "support/json.h"

namespace mirava::shell {
namespace {

using json = boost::json::value;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char* const MAIN_PAGE = "<!doctype html><html><body>main</body></html>";
const char* const LAUNCH_URL = "https://phone.example/show/index.m3u8";
const char* const SESSION_ID = "0123456789abcdef0123456789abcdef";

// What the page sent to the stand-in commands, in order.
struct Recorded {
    std::vector<std::pair<std::string, json>> calls;
    std::string playlist_url;

    std::vector<json> of(const std::string& command) const
    {
        std::vector<json> found;
        for (const auto& [name, args] : calls)
            if (name == command)
                found.push_back(args);
        return found;
    }
};

bool run(const std::string& command)
{
    return std::system(command.c_str()) == 0;
}

// Test media served by the scripted loopback server with the header that
// lets the page's origin read it: the fixtures' media and a 20 s VOD, both
// as its playlist and as one that lists one more 1 s segment every 0.2 s
// and then ends.
class MediaServer {
public:
    bool start(runtime::Runtime& rt)
    {
        folder_ = fs::temp_directory_path() / ("mirava-player-window-" + std::to_string(::getpid()));
        fs::create_directories(folder_ / "long");
        const std::string fixtures = std::string(MIRAVA_SOURCE_DIR) + "/tests/fixtures";
        if (!run("bash " + fixtures + "/make_media.sh " + folder_.string()))
            return false;
        if (!run("ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc=size=320x180:rate=25 "
                 "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 20 -c:v libx264 -profile:v baseline "
                 "-pix_fmt yuv420p -g 25 -c:a aac -f hls -hls_time 1 -hls_playlist_type vod -hls_segment_filename '" +
                 (folder_ / "long" / "seg%03d.ts").string() + "' '" + (folder_ / "long" / "index.m3u8").string() + "'"))
            return false;
        const json cors = boost::json::array{boost::json::array{"Access-Control-Allow-Origin", "*"}};
        server_.emplace(rt, json{{"routes",
                                  {{"/", {{"dir", folder_.string()}, {"headers", cors}}},
                                   {"/long/growing.m3u8",
                                    {{"growing", {{"file", (folder_ / "long" / "index.m3u8").string()}, {"every", 0.2}}},
                                     {"headers", cors}}}}}});
        return server_->port() > 0;
    }

    std::string url(const std::string& path) const { return server_->url(path); }

    ~MediaServer()
    {
        server_.reset();
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

private:
    fs::path folder_;
    std::optional<mirava::testing::FixtureServer> server_;
};

commands::CommandTable player_commands(Recorded& recorded)
{
    commands::CommandTable table;
    auto record = [&recorded](const char* name, const char* reply) {
        return [&recorded, name, reply](commands::CommandArgs& args) -> commands::CommandReply {
            boost::json::object sent;
            for (const char* key : {"url", "streamKind", "id", "playbackState"})
                if (auto text = args.text(key))
                    sent[key] = *text;
            if (auto position = args.number("positionSeconds"))
                sent["positionSeconds"] = *position;
            if (std::string_view(name) == "report_player_state")
                if (auto duration = args.number_or_none("durationSeconds"))
                    sent["durationSeconds"] = duration->has_value() ? json(**duration) : json();
            recorded.calls.emplace_back(name, sent);
            if (std::string_view(name) == "prepare_stream_playback")
                return boost::json::serialize(boost::json::object{{"id", SESSION_ID}, {"playbackUrl", recorded.playlist_url}});
            return std::string(reply);
        };
    };
    table.add_inline("prepare_stream_playback", record("prepare_stream_playback", ""));
    table.add_inline("stop_stream_playback", record("stop_stream_playback", "null"));
    table.add_inline("stop_local_media_playback", record("stop_local_media_playback", "null"));
    table.add_inline("report_player_state", record("report_player_state", "true"));
    return table;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s)
{
    return mirava::testing::run_gtk_until(done, limit);
}

void pause_for(std::chrono::milliseconds time)
{
    wait_until([] { return false; }, time);
}

// One asynchronous call into a web view. When the answer does not come in
// time the call is given up: its late callback frees it.
template <class Value>
struct Pending {
    Value value{};
    bool finished = false;
    bool abandoned = false;

    std::optional<Value> wait(std::chrono::milliseconds limit)
    {
        wait_until([&] { return finished; }, limit);
        if (!finished) {
            abandoned = true;
            return std::nullopt;
        }
        std::optional<Value> got = std::move(value);
        delete this;
        return got;
    }
};

// Runs an async function body in a window's page: its reply as JSON, or
// nothing when the page does not answer within the limit.
std::optional<json> try_js(Shell& shell, std::string_view label, const std::string& body,
                           std::chrono::milliseconds limit = 20s)
{
    WebKitWebView* view = shell.view(label);
    if (!view)
        return std::nullopt;
    auto* call = new Pending<json>;
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* c = static_cast<Pending<json>*>(data);
            GError* error = nullptr;
            JSCValue* got = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (got) {
                gchar* text = jsc_value_is_undefined(got) ? nullptr : jsc_value_to_json(got, 0);
                c->value = text ? mirava::testing::parse_json(text) : json();
                g_free(text);
                g_object_unref(got);
            }
            g_clear_error(&error);
            if (c->abandoned)
                delete c;
            else
                c->finished = true;
        },
        call);
    return call->wait(limit);
}

json run_js(Shell& shell, std::string_view label, const std::string& body)
{
    return try_js(shell, label, body).value_or(json());
}

// What the video element says of itself, for a failure's message.
const char* const VIDEO_STATE_JS = R"(const v = document.querySelector('video');
const ranges = [];
for (let i = 0; i < v.buffered.length; i += 1) ranges.push([v.buffered.start(i), v.buffered.end(i)]);
return { currentTime: v.currentTime, duration: v.duration, paused: v.paused, ended: v.ended, seeking: v.seeking,
         readyState: v.readyState, buffered: ranges };)";

// The web view's visible pixels, 8-bit B, G, R, A per pixel.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> bytes;

    const std::uint8_t* at(int x, int y) const { return &bytes[(static_cast<std::size_t>(y) * width + x) * 4]; }
};

// A rectangle of the page in CSS pixels (the web view's scale is 1 here).
struct Area {
    int x = 0, y = 0, width = 0, height = 0;
};

std::optional<Picture> snapshot(WebKitWebView* view)
{
    auto* call = new Pending<Picture>;
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* c = static_cast<Pending<Picture>*>(data);
            GdkTexture* texture = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            if (texture) {
                c->value.width = gdk_texture_get_width(texture);
                c->value.height = gdk_texture_get_height(texture);
                c->value.bytes.resize(static_cast<std::size_t>(c->value.width) * c->value.height * 4);
                gdk_texture_download(texture, c->value.bytes.data(), static_cast<gsize>(c->value.width) * 4);
                if (const char* folder = std::getenv("MIRAVA_SHOTS")) {
                    static int shots = 0;
                    gdk_texture_save_to_png(texture, (std::string(folder) + "/player-window-" +
                                                      std::to_string(++shots) + ".png").c_str());
                }
                g_object_unref(texture);
            }
            if (c->abandoned)
                delete c;
            else
                c->finished = true;
        },
        call);
    return call->wait(10s);
}

// Of the pixels in an area: the share that is not near black, and the share
// that differs from another picture's.
double lit_share(const Picture& picture, const Area& area)
{
    std::size_t lit = 0, all = 0;
    for (int y = area.y; y < area.y + area.height && y < picture.height; ++y)
        for (int x = area.x; x < area.x + area.width && x < picture.width; ++x, ++all) {
            const std::uint8_t* p = picture.at(x, y);
            lit += std::max({p[0], p[1], p[2]}) > 48;
        }
    return all ? static_cast<double>(lit) / all : 0;
}

double changed_share(const Picture& before, const Picture& after, const Area& area)
{
    if (before.width != after.width || before.height != after.height)
        return 1;
    std::size_t changed = 0, all = 0;
    for (int y = area.y; y < area.y + area.height && y < before.height; ++y)
        for (int x = area.x; x < area.x + area.width && x < before.width; ++x, ++all) {
            const std::uint8_t *a = before.at(x, y), *b = after.at(x, y);
            changed += std::abs(a[0] - b[0]) > 24 || std::abs(a[1] - b[1]) > 24 || std::abs(a[2] - b[2]) > 24;
        }
    return all ? static_cast<double>(changed) / all : 0;
}

// One shell for the whole program (every web view start costs seconds), with
// the stand-in commands and the media server; made by the first test.
struct World {
    Recorded recorded;
    commands::CommandTable commands = player_commands(recorded);
    runtime::Runtime runtime{2};
    // After the runtime its server process runs on.
    MediaServer media;
    // The shell's; the application takes it when the shell starts it.
    std::unique_ptr<runtime::DiagnosticsLog> log = runtime::DiagnosticsLog::memory();
    runtime::DiagnosticsLog& shell_log = *log;
    // The shell reads its pages from this table for its whole life.
    std::string page = testing::brotli(MAIN_PAGE);
    std::vector<EmbeddedAsset> assets;
    // The application stops its runtime when it ends: one of its own.
    runtime::Runtime app_runtime{2};
    std::shared_ptr<app_state::Application> app;
    std::unique_ptr<Shell> shell;
    int windows = 0;

    bool start()
    {
        if (!media.start(runtime))
            return false;
        AssetSet set = generated_asset_set();
        assets = {EmbeddedAsset{"/test/main.html", page, std::string(MAIN_PAGE).size()}};
        for (const auto& asset : generated_asset_set().assets)
            assets.push_back(asset);
        set.assets = assets;
        ShellOptions options;
        options.context = build_app_context(set);
        options.context.config.windows[0].url = "/test/main.html";
        options.commands = &commands;
        options.single_instance = false;
        options.setup = mirava::testing::shell_setup(app_runtime, [this]() -> Shell& { return *shell; }, log, app);
        shell = std::make_unique<Shell>(std::move(options), shell_log);
        return shell->start() && wait_until([&] { return shell->page_ready("main"); });
    }

    // Opens a player window on the launch URL whose stream session plays
    // `playlist`; its label, or "" when it did not open.
    std::string open_player(const std::string& playlist)
    {
        recorded.calls.clear();
        recorded.playlist_url = media.url(playlist);
        const std::string label = "player_e2e_" + std::to_string(++windows);
        const std::string query = "/player.html?id=1&url=" + std::string("https%3A%2F%2Fphone.example%2Fshow%2Findex.m3u8") +
                                  "&title=Clip&source=DLNA&streamKind=vod&autoPlay=1";
        const json opened =
            run_js(*shell, "main",
                   "try { return {ok: await window.__LUMEX_INTERNALS__.invoke('plugin:webview|create_webview_window', "
                   "{options: {label: " + boost::json::serialize(json(label)) + ", url: " + boost::json::serialize(json(query)) +
                       ", title: 'Clip', width: 800, height: 600}})}; } catch (e) { return {err: String(e)}; }");
        if (!opened.is_object() || !opened.get_object().contains("ok") || !wait_until([&] { return shell->page_ready(label); }))
            return "";
        return label;
    }
};

World* world = nullptr;

class PlayerWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!gtk_init_check())
            return;
        world = new World;
        if (!world->start()) {
            delete world;
            world = nullptr;
        }
    }

    static void TearDownTestSuite()
    {
        delete world;
        world = nullptr;
    }

    void SetUp() override
    {
        if (!gtk_init_check())
            GTEST_SKIP() << "no display";
        ASSERT_NE(world, nullptr) << "the shell or the test media did not start";
    }

    Shell& shell() { return *world->shell; }

    json state(const std::string& label)
    {
        return run_js(shell(), label, "return document.querySelector('.standalone-player')?.dataset.playerState ?? null;");
    }

    double current_time(const std::string& label)
    {
        const json time = run_js(shell(), label, "return document.querySelector('video').currentTime;");
        return time.is_number() ? time.to_number<double>() : -1;
    }

    Area video_area(const std::string& label)
    {
        const json box = run_js(shell(), label,
                                "const r = document.querySelector('[data-video-frame]').getBoundingClientRect();"
                                "return [r.left, r.top, r.width, r.height].map(Math.round);");
        if (!box.is_array() || box.get_array().size() != 4)
            return {};
        const auto& b = box.get_array();
        return {b[0].to_number<int>(), b[1].to_number<int>(), b[2].to_number<int>(), b[3].to_number<int>()};
    }

    // The video frame shows a picture (not black) that changes over 2 s of
    // playback. Both pictures must come before the media's end: at its end
    // the last frame stays, as it should.
    void expect_moving_picture(const std::string& label, const std::string& what)
    {
        const Area area = video_area(label);
        ASSERT_GT(area.width * area.height, 0) << what << ": no video frame on the page";
        const auto first = snapshot(shell().view(label));
        pause_for(2s);
        const auto second = snapshot(shell().view(label));
        ASSERT_TRUE(first && second) << what << ": no snapshot of the window";
        EXPECT_GT(lit_share(*second, area), 0.3) << what << ": the video frame is black";
        EXPECT_GT(changed_share(*first, *second, area), 0.01)
            << what << ": the picture does not change; the video (ended: its last frame stays): "
            << run_js(shell(), label, VIDEO_STATE_JS);
    }

    // Closes the window the way the window manager does; the page tears
    // down (reports "stopped", stops its session), then the window goes.
    void close_window(const std::string& label)
    {
        gtk_window_close(shell().window(label));
        ASSERT_TRUE(wait_until([&] { return shell().window(label) == nullptr; }, 20s));
        EXPECT_EQ(world->recorded.of("report_player_state").back().at("playbackState"), "stopped");
        EXPECT_EQ(world->recorded.of("stop_stream_playback"), (std::vector<json>{json{{"id", SESSION_ID}}}));
    }
};

// A VOD long enough that the pictures are taken while it plays however slow
// the machine is: the 4 s one ends, with its last frame shown, before a busy
// machine has taken them.
TEST_F(PlayerWindow, PlaysAPreparedStreamReportsAndStopsItWhenClosed)
{
    const std::string label = world->open_player("/long/index.m3u8");
    ASSERT_FALSE(label.empty());
    ASSERT_TRUE(wait_until([&] { return state(label) == "playing"; }, 60s)) << "state " << state(label);
    const double first = current_time(label);
    pause_for(1500ms);
    EXPECT_GT(current_time(label), first) << "the time does not advance";
    expect_moving_picture(label, "the VOD");
    EXPECT_STREQ(gtk_window_get_title(shell().window(label)), "Clip");

    const Recorded& recorded = world->recorded;
    ASSERT_EQ(recorded.of("prepare_stream_playback").size(), 1u);
    EXPECT_EQ(recorded.of("prepare_stream_playback")[0], (json{{"url", LAUNCH_URL}, {"streamKind", "vod"}}));
    const auto reports = recorded.of("report_player_state");
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front().at("playbackState"), "playing");
    EXPECT_EQ(reports.front().at("url"), LAUNCH_URL);
    close_window(label);
}

// A playlist that has no end marker yet looks live to hls.js; an on-demand
// page must still play it from its start, keep its script thread free, show
// the whole duration once the playlist ends, and land a seek. On a busy
// machine playback reaches the end of what the playlist listed at first
// before hls.js has reloaded it: the page must play on past it.
TEST_F(PlayerWindow, PlaysAGrowingPlaylistFromItsStartToItsWholeDurationAndSeeksInIt)
{
    const std::string label = world->open_player("/long/growing.m3u8");
    ASSERT_FALSE(label.empty());
    // Every probe must be answered in 5 s: a page whose media pipeline
    // deadlocked answers none.
    double time = -1;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (time <= 5 && std::chrono::steady_clock::now() < deadline) {
        const auto got = try_js(shell(), label, "return document.querySelector('video').currentTime;", 5s);
        ASSERT_TRUE(got && got->is_number()) << "the page stopped answering at " << time << " s";
        time = got->to_number<double>();
        pause_for(250ms);
    }
    ASSERT_GT(time, 5) << "the video does not get past 5 s: " << run_js(shell(), label, VIDEO_STATE_JS);
    const auto reports = world->recorded.of("report_player_state");
    ASSERT_FALSE(reports.empty());
    EXPECT_LT(reports.front().at("positionSeconds").to_number<double>(), 1.5) << "the first report is not near the start";
    expect_moving_picture(label, "the growing playlist");

    const auto duration = [&] { return run_js(shell(), label, "return document.querySelector('[data-duration]').textContent;"); };
    EXPECT_TRUE(wait_until([&] { return duration() == "00:20"; }, 10s)) << "the bar shows " << duration();

    run_js(shell(), label, "document.querySelector('video').currentTime = 14; return true;");
    EXPECT_TRUE(wait_until([&] { return current_time(label) > 14.5; }, 15s)) << "the seek to 14 s did not land: "
                                                                               << current_time(label);
    expect_moving_picture(label, "after the seek");
    close_window(label);
}

}  // namespace
}  // namespace mirava::shell
