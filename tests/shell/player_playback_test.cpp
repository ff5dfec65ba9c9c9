// What a user sees of playback in real player windows of the shell
// (WebKitGTK), read from the windows' pixels: a live page whose playlist
// lists one segment at first plays on as it grows, a seek in an MP4 leaves
// the page showing and reporting what plays, and an HLS video starts with
// its own first frame. The core's playback commands are stand-ins that hand
// the page test media served on loopback and record what the page sent.
#include "shell/shell.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "brotli_support.h"
#include "gtk_loop.h"
#include "shell_application.h"
#include "support/fixture_server.h"
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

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
const char* const SESSION_ID = "0123456789abcdef0123456789abcdef";
const std::string FFMPEG = "ffmpeg -hide_banner -loglevel error -nostdin -y ";
const std::string SOURCE = "-f lavfi -i testsrc=size=320x180:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 ";
const std::string BIG_SOURCE =
    "-f lavfi -i testsrc=size=640x360:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 ";
// Two-second groups of pictures, as a real-time source or a camera makes.
const std::string H264 = "-c:v libx264 -preset veryfast -profile:v baseline -pix_fmt yuv420p -g 50 -keyint_min 50 "
                         "-sc_threshold 0 -c:a aac ";
// The same with B-frames, as most encoders make on-demand media: the first
// picture is decoded before it is shown, so its decode time is below its
// presentation time.
const std::string H264_B_FRAMES = "-c:v libx264 -preset veryfast -profile:v high -bf 3 -pix_fmt yuv420p -g 50 "
                                  "-keyint_min 50 -sc_threshold 0 -c:a aac ";

// What the page sent to the stand-in commands, in order, and where the
// stand-ins send it.
struct Recorded {
    std::vector<std::pair<std::string, json>> calls;
    std::string media_url;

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

// The test media, served on loopback with the header that lets the page's
// origin read them: a 60 s MP4; a 10 s HLS video with B-frames, of 2 s segments whose
// playlist lists one more every 0.5 s from its first request, as the core's
// does while it remuxes, and whose first segment comes 1.5 s late (the page
// asks to play before it has any picture, as a cast's does); and a 60 s one whose playlist lists one more every
// 2 s, as a live stream's does.
class MediaServer {
public:
    bool start(runtime::Runtime& rt)
    {
        folder_ = fs::temp_directory_path() / ("mirava-player-playback-" + std::to_string(::getpid()));
        fs::create_directories(folder_ / "vod");
        fs::create_directories(folder_ / "live");
        // The on-demand playlist has no playlist type, as the core's remux
        // writes it.
        const auto hls = [&](const std::string& name) {
            return std::string(name == "vod" ? "-f hls -hls_time 2 -hls_list_size 0"
                                             : "-f hls -hls_time 2 -hls_playlist_type vod") +
                   " -hls_segment_filename '" + (folder_ / name / "seg%03d.ts").string() +
                   "' '" + (folder_ / name / "index.m3u8").string() + "'";
        };
        if (!run(FFMPEG + SOURCE + "-t 60 " + H264 + "-movflags +faststart '" + (folder_ / "clip.mp4").string() + "'") ||
            !run(FFMPEG + BIG_SOURCE + "-t 10 " + H264_B_FRAMES + hls("vod")) || !run(FFMPEG + SOURCE + "-t 60 " + H264 + hls("live")))
            return false;
        const json cors = boost::json::array{boost::json::array{"Access-Control-Allow-Origin", "*"}};
        server_.emplace(rt, json{{"routes",
                                  {{"/", {{"dir", folder_.string()}, {"headers", cors}}},
                                   {"/vod/seg000.ts",
                                    {{"body_file", (folder_ / "vod" / "seg000.ts").string()}, {"delay", 1.5}, {"headers", cors}}},
                                   {"/vod/growing.m3u8",
                                    {{"growing", {{"file", (folder_ / "vod" / "index.m3u8").string()}, {"every", 0.5}}},
                                     {"headers", cors}}},
                                   {"/live/growing.m3u8",
                                    {{"growing", {{"file", (folder_ / "live" / "index.m3u8").string()}, {"every", 2.0}}},
                                     {"headers", cors}}}}}});
        return server_->port() > 0;
    }

    std::string url(const std::string& path) const { return server_->url(path); }
    fs::path path(const std::string& name) const { return folder_ / name; }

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
    auto record = [&recorded](const char* name) {
        return [&recorded, name](commands::CommandArgs& args) -> commands::CommandReply {
            boost::json::object sent;
            for (const char* key : {"url", "streamKind", "id", "playbackState"})
                if (auto text = args.text(key))
                    sent[key] = *text;
            if (auto position = args.number("positionSeconds"))
                sent["positionSeconds"] = *position;
            recorded.calls.emplace_back(name, sent);
            const std::string_view command(name);
            if (command == "prepare_stream_playback" || command == "prepare_local_media_playback")
                return boost::json::serialize(boost::json::object{{"id", SESSION_ID}, {"playbackUrl", recorded.media_url}});
            return std::string(command == "report_player_state" ? "true" : "null");
        };
    };
    for (const char* name : {"prepare_stream_playback", "prepare_local_media_playback", "stop_stream_playback",
                             "stop_local_media_playback", "report_player_state"})
        table.add_inline(name, record(name));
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
// null when the page does not answer in 20 s.
json run_js(Shell& shell, std::string_view label, const std::string& body)
{
    WebKitWebView* view = shell.view(label);
    if (!view)
        return json();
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
    return call->wait(20s).value_or(json());
}

// What the page and its video element say of themselves, for a failure's
// message.
const char* const PAGE_STATE_JS = R"(const v = document.querySelector('video');
const ranges = [];
for (let i = 0; i < v.buffered.length; i += 1) ranges.push([v.buffered.start(i), v.buffered.end(i)]);
return { state: document.querySelector('.standalone-player').dataset.playerState,
         spinner: !document.querySelector('[data-player-status]').hidden, currentTime: v.currentTime,
         duration: v.duration, paused: v.paused, ended: v.ended, seeking: v.seeking, readyState: v.readyState,
         buffered: ranges, error: document.querySelector('[data-player-error-message]')?.textContent ?? null };)";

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
                    gdk_texture_save_to_png(texture, (std::string(folder) + "/player-playback-" +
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

// The mean colour of each of GRID x GRID blocks of an area.
constexpr int GRID = 8;

std::vector<double> block_means(const Picture& picture, const Area& area)
{
    std::vector<double> means(GRID * GRID * 3, 0);
    std::vector<int> counts(GRID * GRID, 0);
    for (int y = 0; y < area.height && area.y + y < picture.height; ++y)
        for (int x = 0; x < area.width && area.x + x < picture.width; ++x) {
            const int block = (y * GRID / area.height) * GRID + x * GRID / area.width;
            const std::uint8_t* p = picture.at(area.x + x, area.y + y);
            for (int c = 0; c < 3; ++c)
                means[block * 3 + c] += p[c];
            ++counts[block];
        }
    for (int block = 0; block < GRID * GRID; ++block)
        for (int c = 0; c < 3; ++c)
            means[block * 3 + c] /= std::max(counts[block], 1);
    return means;
}

// How far two areas' pictures are apart: the mean of their blocks' colour
// differences, 0 to 255.
double picture_distance(const std::vector<double>& a, const std::vector<double>& b)
{
    double sum = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        sum += std::abs(a[i] - b[i]);
    return a.empty() ? 255 : sum / static_cast<double>(a.size());
}

// A frame of a media file at `seconds`, decoded by ffmpeg at the size of an
// area, as a picture of the area's size (B, G, R, A).
std::optional<Picture> media_frame(const fs::path& media, double seconds, const Area& area, const fs::path& scratch)
{
    const fs::path raw = scratch / "frame.bgra";
    if (!run(FFMPEG + "-ss " + std::to_string(seconds) + " -i '" + media.string() + "' -frames:v 1 -vf scale=" +
             std::to_string(area.width) + ":" + std::to_string(area.height) + " -f rawvideo -pix_fmt bgra '" +
             raw.string() + "'"))
        return std::nullopt;
    std::ifstream in(raw, std::ios::binary);
    Picture frame{area.width, area.height, {std::istreambuf_iterator<char>(in), {}}};
    if (frame.bytes.size() != static_cast<std::size_t>(area.width) * area.height * 4)
        return std::nullopt;
    return frame;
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

    // Opens an auto-playing player window on a phone's URL (launch_url, URL
    // encoded) of a kind; the core's session plays `served`. The window's
    // label, or "" when it did not open.
    std::string open_player(const std::string& launch_url, const std::string& kind, const std::string& served)
    {
        recorded.calls.clear();
        recorded.media_url = media.url(served);
        const std::string label = "player_playback_" + std::to_string(++windows);
        const std::string query = "/player.html?id=1&url=" + launch_url + "&title=Clip&source=DLNA&streamKind=" + kind +
                                  "&autoPlay=1";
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

class PlayerPlayback : public ::testing::Test {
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

    void TearDown() override
    {
        if (!label_.empty() && shell().window(label_)) {
            gtk_window_close(shell().window(label_));
            wait_until([&] { return shell().window(label_) == nullptr; }, 20s);
        }
    }

    Shell& shell() { return *world->shell; }

    std::string open(const std::string& launch_url, const std::string& kind, const std::string& served)
    {
        label_ = world->open_player(launch_url, kind, served);
        return label_;
    }

    json js(const std::string& body) { return run_js(shell(), label_, body); }
    json page_state() { return js(PAGE_STATE_JS); }
    json state() { return js("return document.querySelector('.standalone-player')?.dataset.playerState ?? null;"); }

    double current_time()
    {
        const json time = js("return document.querySelector('video').currentTime;");
        return time.is_number() ? time.to_number<double>() : -1;
    }

    Area video_area()
    {
        const json box = js("const r = document.querySelector('[data-video-frame]').getBoundingClientRect();"
                            "return [r.left, r.top, r.width, r.height].map(Math.round);");
        if (!box.is_array() || box.get_array().size() != 4)
            return {};
        const auto& b = box.get_array();
        return {b[0].to_number<int>(), b[1].to_number<int>(), b[2].to_number<int>(), b[3].to_number<int>()};
    }

    // The video frame shows a picture (not black) that changes over 2 s.
    void expect_moving_picture(const std::string& what)
    {
        const Area area = video_area();
        ASSERT_GT(area.width * area.height, 0) << what << ": no video frame on the page";
        const auto first = snapshot(shell().view(label_));
        pause_for(2s);
        const auto second = snapshot(shell().view(label_));
        ASSERT_TRUE(first && second) << what << ": no snapshot of the window";
        EXPECT_GT(lit_share(*second, area), 0.3) << what << ": the video frame is black";
        EXPECT_GT(changed_share(*first, *second, area), 0.01) << what << ": the picture does not change; " << page_state();
    }

    // Moves the seek bar the way a user drags it and lets go.
    void drag_seek_bar(int value)
    {
        js("const bar = document.querySelector('[data-player-seek]'); bar.value = '" + std::to_string(value) +
           "'; bar.dispatchEvent(new Event('input')); bar.dispatchEvent(new Event('change')); return true;");
    }

    std::vector<json> reports() const { return world->recorded.of("report_player_state"); }

    std::string label_;
};

// A live stream's playlist lists one segment when the page first reads it
// and one more every 2 s, in step with playback: the page reaches the end
// of what is listed again and again and must wait there for more, not stop.
TEST_F(PlayerPlayback, ALivePageWhosePlaylistListsOneSegmentPlaysOnAsItGrows)
{
    ASSERT_FALSE(open("http%3A%2F%2Fphone.example%2Flive.flv", "live", "/live/growing.m3u8").empty());
    ASSERT_TRUE(wait_until([&] { return state() == "playing"; }, 60s)) << page_state();
    const auto started = std::chrono::steady_clock::now();
    // Past ten times what was listed at first.
    while (std::chrono::steady_clock::now() - started < 20s) {
        pause_for(1s);
        ASSERT_NE(state().as_string(), "ended") << "the page showed its end: " << page_state();
    }
    expect_moving_picture("20 s into the live stream");
    EXPECT_GT(current_time(), 10) << page_state();
    for (const json& report : reports())
        EXPECT_EQ(report.at("playbackState"), "playing") << "the page reported it stopped: " << report;
}

// WebKit sends no "playing" after a seek in a progressive source; the page
// must still take its spinner away and report the new position, playing or
// paused.
TEST_F(PlayerPlayback, ASeekInAnMp4ShowsAndReportsWhatPlaysPlayingOrPaused)
{
    ASSERT_FALSE(open("http%3A%2F%2Fphone.example%2Fclip.mp4", "vod", "/clip.mp4").empty());
    ASSERT_TRUE(wait_until([&] { return state() == "playing"; }, 60s)) << page_state();
    ASSERT_TRUE(wait_until([&] { return current_time() > 0.5; }, 20s)) << page_state();
    ASSERT_EQ(world->recorded.of("prepare_local_media_playback").size(), 1u);

    const auto reported_after = [&](std::size_t seen, const char* what, double from) {
        const auto all = reports();
        for (std::size_t i = seen; i < all.size(); ++i)
            if (all[i].at("playbackState") == what && all[i].at("positionSeconds").to_number<double>() >= from)
                return true;
        return false;
    };
    const auto spinner = [&] { return js("return !document.querySelector('[data-player-status]').hidden "
                                         "&& document.querySelector('[data-player-status-disc]').dataset.playerStatusDisc;"); };

    // Playing: to 42 s of 60.
    std::size_t seen = reports().size();
    drag_seek_bar(700);
    EXPECT_TRUE(wait_until([&] { return current_time() > 42.5; }, 20s)) << "the seek did not land: " << page_state();
    EXPECT_TRUE(wait_until([&] { return state() == "playing" && spinner() == false; }, 10s))
        << "the page does not show that it plays: " << page_state();
    EXPECT_TRUE(wait_until([&] { return reported_after(seen, "playing", 42); }, 10s)) << "no report of the new position";
    expect_moving_picture("after the seek");

    // Paused: back to 18 s; the pause disc, not the spinner.
    js("document.querySelector('[data-action=\"toggle-play\"]').click(); return true;");
    ASSERT_TRUE(wait_until([&] { return state() == "paused"; }, 10s)) << page_state();
    seen = reports().size();
    drag_seek_bar(300);
    EXPECT_TRUE(wait_until([&] { return js("return document.querySelector('video').seeking;") == false; }, 20s))
        << "the seek did not land: " << page_state();
    EXPECT_NEAR(current_time(), 18, 0.5);
    EXPECT_TRUE(wait_until([&] { return state() == "paused" && spinner() == "paused"; }, 10s))
        << "the page does not show that it is paused: " << page_state() << " disc " << spinner();
    EXPECT_TRUE(wait_until([&] { return reported_after(seen, "paused", 17.5); }, 10s)) << "no report of the new position";
}

// The pictures the page's video element gives in its first seconds, each
// as the mean colours of GRID x GRID blocks (B, G, R) of a 64 x 36 drawing,
// with the media time it showed them at: one when it starts playing, then
// one at each time update before 3 s.
const std::string GRAB_PICTURES_JS = std::string(R"(const v = document.querySelector('video');
window.grabbedPictures = [];
const canvas = document.createElement('canvas');
canvas.width = 64;
canvas.height = 36;
const context = canvas.getContext('2d', { willReadFrequently: true });
const grid = )") + std::to_string(GRID) + R"(;
const grab = () => {
  if (v.paused || v.currentTime >= 3 || window.grabbedPictures.length >= 16) return;
  context.drawImage(v, 0, 0, 64, 36);
  const data = context.getImageData(0, 0, 64, 36).data;
  const sums = new Array(grid * grid * 3).fill(0);
  const counts = new Array(grid * grid).fill(0);
  for (let y = 0; y < 36; y += 1) {
    for (let x = 0; x < 64; x += 1) {
      const block = Math.floor((y * grid) / 36) * grid + Math.floor((x * grid) / 64);
      for (let c = 0; c < 3; c += 1) sums[block * 3 + c] += data[(y * 64 + x) * 4 + (2 - c)];
      counts[block] += 1;
    }
  }
  window.grabbedPictures.push({ time: v.currentTime, means: sums.map((sum, i) => sum / counts[Math.floor(i / 3)]) });
};
v.addEventListener('playing', grab);
v.addEventListener('timeupdate', grab);
return v.currentTime;)";

// The first pictures the page shows of an HLS video are the video's own
// frames from its first one on, not the grey of a decoder that started
// without its keyframe. The page reads the playlist while it lists one
// segment, as a cast's does.
TEST_F(PlayerPlayback, AnHlsVideoShowsItsOwnFramesFromTheStart)
{
    ASSERT_FALSE(open("https%3A%2F%2Fphone.example%2Fshow%2Findex.m3u8", "vod", "/vod/growing.m3u8").empty());
    const json at = js(GRAB_PICTURES_JS);
    ASSERT_TRUE(at.is_number() && at.to_number<double>() < 0.5) << "the page played before it was watched: " << page_state();
    const auto grabbed = [&] { return js("return window.grabbedPictures;"); };
    ASSERT_TRUE(wait_until([&] { return current_time() > 3.5; }, 60s)) << page_state();
    const json pictures = grabbed();
    ASSERT_TRUE(pictures.is_array() && pictures.get_array().size() >= 3) << "too few pictures: " << pictures;
    EXPECT_LT(pictures.get_array().front().at("time").to_number<double>(), 0.5)
        << "the page did not start at the media's start: " << pictures;
    const Area size{0, 0, 64, 36};
    for (const json& picture : pictures.get_array()) {
        const double time = picture.at("time").to_number<double>();
        std::vector<double> shown;
        for (const json& mean : picture.at("means").get_array())
            shown.push_back(mean.to_number<double>());
        // A grey picture is far from every testsrc frame; the frame of the
        // same time is near whatever either side's scaling does. Painting
        // with the CPU, the element may already hand the canvas a frame or
        // two ahead (25 a second) of the time it reports, most at the start;
        // and the page's timeline lies the media's decode lead (here 1.5
        // frames) later than the media's own. So the picture must be one of
        // the media's frames within two of its time.
        double nearest = 1e9;
        for (double ahead : {-0.08, -0.04, 0.0, 0.04, 0.08}) {
            const double at = std::max(0.0, time + ahead);
            const auto frame = media_frame(world->media.path("vod/index.m3u8"), at, size, world->media.path("vod"));
            ASSERT_TRUE(frame) << "ffmpeg could not decode the media at " << at << " s";
            nearest = std::min(nearest, picture_distance(shown, block_means(*frame, size)));
        }
        EXPECT_LT(nearest, 20) << "the picture at " << time << " s is not the media's";
    }
}

}  // namespace
}  // namespace mirava::shell
