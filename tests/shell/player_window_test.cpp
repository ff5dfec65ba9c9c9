// The built player page in a real player window of the shell (WebKitGTK):
// it asks the core for a stream session, plays the session's loopback HLS
// playlist through hls.js, reports its state, and when the window manager
// closes the window it reports "stopped" and stops the session before the
// window goes. The core's playback commands are stand-ins that record what
// the page sent; the playlist is test media served on loopback.
#include "shell/shell.h"

#include <gtest/gtest.h>

#include "brotli_support.h"
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "app_state/app_handle.h"
#include "lib/command_table.h"
#include "runtime/diagnostics_log.h"
#include "runtime/runtime.h"

namespace mirava::shell {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char* const main_page = "<!doctype html><html><body>main</body></html>";
const char* const launch_url = "https://phone.example/show/index.m3u8";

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

// Test media made by the fixtures, served by the scripted loopback server
// with the header that lets the page's origin read it.
class MediaServer {
public:
    bool start()
    {
        folder_ = fs::temp_directory_path() / ("mirava-player-window-" + std::to_string(::getpid()));
        fs::create_directories(folder_);
        const std::string fixtures = std::string(MIRAVA_SOURCE_DIR) + "/tests/fixtures";
        const std::string make = "bash " + fixtures + "/make_media.sh " + folder_.string();
        if (std::system(make.c_str()) != 0)
            return false;
        const fs::path script = folder_ / "server.json";
        std::ofstream(script) << json{{"routes",
                                       {{"/", {{"dir", folder_.string()},
                                               {"headers", json::array({json::array({"Access-Control-Allow-Origin", "*"})})}}}}}}
                                     .dump();
        int out[2];
        if (::pipe(out) != 0)
            return false;
        const std::string server = fixtures + "/http_server.py";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            ::execlp("python3", "python3", server.c_str(), script.c_str(), "--lifetime", "240", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        if (pid_ < 0) {
            ::close(out[0]);
            return false;
        }
        // The first line is the port; the server prints nothing after it.
        std::string line;
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        ::close(out[0]);
        port_ = std::atoi(line.c_str());
        return port_ > 0;
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    ~MediaServer()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

private:
    fs::path folder_;
    pid_t pid_ = -1;
    int port_ = 0;
};

CommandTable player_commands(Recorded& recorded)
{
    CommandTable table;
    auto record = [&recorded](const char* name, const char* reply) {
        return [&recorded, name, reply](CommandArgs& args) -> CommandReply {
            json sent = json::object();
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
                return json{{"id", "0123456789abcdef0123456789abcdef"}, {"playbackUrl", recorded.playlist_url}}.dump();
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
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Runs an async function body in a window's page; the reply as JSON.
json run_js(Shell& shell, std::string_view label, const std::string& body)
{
    json value;
    bool finished = false;
    struct State {
        json* value;
        bool* finished;
    } state{&value, &finished};
    WebKitWebView* view = shell.view(label);
    if (!view)
        return value;
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* s = static_cast<State*>(data);
            GError* error = nullptr;
            JSCValue* got = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (got) {
                gchar* text = jsc_value_is_undefined(got) ? nullptr : jsc_value_to_json(got, 0);
                *s->value = text ? json::parse(text, nullptr, false) : json();
                g_free(text);
                g_object_unref(got);
            }
            g_clear_error(&error);
            *s->finished = true;
        },
        &state);
    wait_until([&] { return finished; }, 20s);
    return value;
}

// MIRAVA_SHOTS=folder keeps a picture of the playing window for a look by eye.
void save_snapshot(WebKitWebView* view, const std::string& name)
{
    const char* folder = std::getenv("MIRAVA_SHOTS");
    if (!folder)
        return;
    bool finished = false;
    std::string path = std::string(folder) + "/" + name;
    struct State {
        bool* finished;
        std::string* path;
    } state{&finished, &path};
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* s = static_cast<State*>(data);
            GdkTexture* texture = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            if (texture) {
                gdk_texture_save_to_png(texture, s->path->c_str());
                g_object_unref(texture);
            }
            *s->finished = true;
        },
        &state);
    wait_until([&] { return finished; }, 10s);
}

TEST(PlayerWindow, PlaysAPreparedStreamReportsAndStopsItWhenClosed)
{
    if (!gtk_init_check())
        GTEST_SKIP() << "no display";
    MediaServer media;
    ASSERT_TRUE(media.start());
    Recorded recorded;
    recorded.playlist_url = media.url("/vod/index.m3u8");
    CommandTable commands = player_commands(recorded);

    AssetSet set = generated_asset_set();
    const std::string page = testing::brotli(main_page);
    std::vector<EmbeddedAsset> table{EmbeddedAsset{"/test/main.html", page, std::string(main_page).size()}};
    for (const auto& asset : generated_asset_set().assets)
        table.push_back(asset);
    set.assets = table;
    runtime::Runtime runtime(2);
    ShellOptions options;
    options.context = build_app_context(set);
    options.context.config.windows[0].url = "/test/main.html";
    options.commands = &commands;
    options.single_instance = false;
    auto log = DiagnosticsLog::memory();
    Shell shell(std::move(options), *log);
    auto handle = std::make_shared<AppHandle>(runtime.executor(), *log,
                                              AppHandle::Hooks{shell.emit_hook(), shell.exit_hook(), {}});
    shell.set_app_handle(handle);
    ASSERT_TRUE(shell.start());
    ASSERT_TRUE(wait_until([&] { return shell.page_ready("main"); }));

    const std::string label = "player_e2e_1";
    const std::string query = "/player.html?id=1&url=" + std::string("https%3A%2F%2Fphone.example%2Fshow%2Findex.m3u8") +
                              "&title=Clip&source=DLNA&streamKind=vod&autoPlay=1";
    const json opened = run_js(shell, "main",
                               "try { return {ok: await window.__LUMEX_INTERNALS__.invoke('plugin:webview|create_webview_window', "
                               "{options: {label: " + json(label).dump() + ", url: " + json(query).dump() +
                                   ", title: 'Clip', width: 800, height: 600}})}; } catch (e) { return {err: String(e)}; }");
    ASSERT_TRUE(opened.contains("ok")) << opened.dump();
    ASSERT_TRUE(wait_until([&] { return shell.page_ready(label); }));

    auto state = [&] {
        return run_js(shell, label, "return document.querySelector('.standalone-player')?.dataset.playerState ?? null;");
    };
    ASSERT_TRUE(wait_until([&] { return state() == "playing"; }, 60s)) << "state " << state().dump();
    const double first = run_js(shell, label, "return document.querySelector('video').currentTime;").get<double>();
    wait_until([] { return false; }, 1500ms);
    const double later = run_js(shell, label, "return document.querySelector('video').currentTime;").get<double>();
    EXPECT_GT(later, first) << "the time does not advance";
    EXPECT_STREQ(gtk_window_get_title(shell.window(label)), "Clip");
    save_snapshot(shell.view(label), "player-window-webkit.png");

    ASSERT_EQ(recorded.of("prepare_stream_playback").size(), 1u);
    EXPECT_EQ(recorded.of("prepare_stream_playback")[0], (json{{"url", launch_url}, {"streamKind", "vod"}}));
    const auto reports = recorded.of("report_player_state");
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front()["playbackState"], "playing");
    EXPECT_EQ(reports.front()["url"], launch_url);

    // The window manager's close: the page tears down, then the window goes.
    gtk_window_close(shell.window(label));
    ASSERT_TRUE(wait_until([&] { return shell.window(label) == nullptr; }, 20s));
    EXPECT_EQ(recorded.of("report_player_state").back()["playbackState"], "stopped");
    EXPECT_EQ(recorded.of("stop_stream_playback"), (std::vector<json>{json{{"id", "0123456789abcdef0123456789abcdef"}}}));
}

}  // namespace
}  // namespace mirava::shell
