// Closing windows whose pages hold playback sessions of the core, with real
// web views under the test run's X display and real sessions (ffmpeg
// remuxing test media served on loopback, local media servers). A page that
// listens for its close request gets a limited time to handle it; one whose
// script thread is stuck is closed by the shell itself, with its web
// process. However a window goes, the sessions its page held end with it.
// The window manager's close is sent as a window manager sends it.
#include "outbound_proxy/outbound_proxy.h"
#include "shell/shell.h"

#include <gtest/gtest.h>

#include "brotli_support.h"
#include "support/fixture_server.h"
#include "gtk_loop.h"
#include "window_manager_close.h"
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app_state/application.h"
#include "app_state/local_media_manager.h"
#include "app_state/receiver_control.h"
#include "commands/command_table.h"
#include "commands/playback_commands.h"
#include "commands/receiver_commands.h"
#include "dlna/receiver_service.h"
#include "models/json.h"
#include "runtime/diagnostics_log.h"
#include "runtime/runtime.h"
#include "runtime/task_group.h"
#include "support/json.h"
#include "upnp/control_actions.h"
#include "shell/page_window.h"
#include "shell_application.h"

namespace mirava::shell {
namespace {

using json = boost::json::value;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The read is binary, so the bytes reach the page unchanged. A path that cannot be opened gives an
// empty string and no error here.
std::string read_source(const std::string& relative)
{
    std::ifstream in(std::string(MIRAVA_SOURCE_DIR) + "/" + relative, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A module script runs only once its import has loaded, so `window.ready` being true also shows
// that the bridge script was served and parsed.
const char* const MAIN_PAGE = R"(<!doctype html><html><head><script type="module">
import { invoke } from '/test/bridge.js';
window.ready = true;
</script></head><body>main</body></html>)";

// Prepares sessions on request and, on its close, stops them and lets its
// window go as a player page does; `keepOpen` makes it keep the window.
const char* const SESSION_PAGE = R"(<!doctype html><html><head><script type="module">
import { getCurrent, invoke } from '/test/bridge.js';
window.sessions = [];
window.keepOpen = false;
window.closeRequests = 0;
getCurrent().onCloseRequested(async (e) => {
  window.closeRequests += 1;
  for (const s of window.sessions) invoke(s.stop, { id: s.id }).catch(() => {});
  if (window.keepOpen) e.preventDefault();
}).then(() => { window.subscribed = true; });
window.prepare = async (command, args, stop) => {
  const reply = await invoke(command, args);
  window.sessions.push({ stop, id: reply.id, url: reply.playbackUrl });
  return reply;
};
</script></head><body>sessions</body></html>)";

// Test media made by the fixtures, served on loopback.
class MediaServer {
public:
    // Makes the media first and then starts the server on the folder. A non-zero exit of the
    // script returns false before any server exists, and the caller has to check the result before
    // it asks for an address.
    bool start(const fs::path& folder, runtime::Runtime& rt)
    {
        const std::string fixtures = std::string(MIRAVA_SOURCE_DIR) + "/tests/fixtures";
        if (std::system(("bash " + fixtures + "/make_media.sh " + folder.string()).c_str()) != 0)
            return false;
        server_.emplace(rt, json{{"routes", {{"/", {{"dir", folder.string()}}}}}});
        return server_->port() > 0;
    }

    // Needs a `start` that returned true, because the server is created there and the optional is
    // empty until then.
    std::string url(const std::string& path) const { return server_->url(path); }

private:
    std::optional<mirava::testing::FixtureServer> server_;
};

// Holds the local media prepare until the test lets it go on.
struct PrepareGate {
    // Open from the start, so an ordinary prepare passes straight through; a test closes it to
    // hold the next prepare and opens it again to let that one finish.
    std::atomic<bool> open{true};
    // Set by the command when a prepare arrives and never cleared by it, so a test has to reset it
    // before waiting for a new prepare.
    std::atomic<bool> entered{false};
    // Guards `playback_url` alone. The two flags are atomic, because the command and the test can
    // touch them from different threads.
    std::mutex mutex;
    std::string playback_url;
};

// Builds the table the shell under test answers from: the core's playback and receiver commands
// plus a local media prepare that passes through the gate. The command's lambda keeps a reference
// to `gate`, so the gate has to outlive the table and any prepare still running.
commands::CommandTable playback_commands(PrepareGate& gate)
{
    commands::CommandTable table;
    commands::register_playback_commands(table);
    commands::register_receiver_commands(table);
    table.add_task("prepare_local_media_playback",
                   [&gate](commands::CommandArgs& args) -> boost::asio::awaitable<commands::CommandReply> {
                       auto url = args.text("url");
                       if (!url)
                           co_return make_error("test.args", "bad arguments");
                       // Raised after the argument check and before the wait, so a test that sees
                       // it knows the request has left the page while no session has been made
                       // yet.
                       gate.entered = true;
                       boost::asio::steady_timer timer(args.app()->executor());
                       // Looks at the gate every 10 ms for at most 1000 rounds, about 10 s, and
                       // then goes on even if it is still closed, so a test that ends early cannot
                       // hold the command for good. Waiting on a timer suspends the coroutine and
                       // leaves its thread free for other work.
                       for (int i = 0; i < 1000 && !gate.open; ++i) {
                           timer.expires_after(10ms);
                           co_await timer.async_wait(boost::asio::use_awaitable);
                       }
                       auto prepared = co_await args.app()->local_media().prepare(*url);
                       if (!prepared)
                           co_return prepared.error();
                       {
                           // The address is stored before the reply is returned, so a test can
                           // still learn it when the page that asked is gone and nobody receives
                           // the reply.
                           std::lock_guard lock(gate.mutex);
                           gate.playback_url = prepared->playback_url;
                       }
                       co_return models::write_prepared_stream_json(*prepared);
                   });
    return table;
}

// Whether something listens on the loopback port of an http://127.0.0.1:PORT/ address.
bool port_answers(const std::string& url)
{
    const auto colon = url.find(':', std::string_view("http://").size());
    if (colon == std::string::npos)
        return false;
    const int port = std::atoi(url.c_str() + colon + 1);
    // The socket does not block, so a connect that cannot finish at once reports EINPROGRESS and
    // the wait for it can be limited to one second below.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (!connected && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        // `poll` also wakes for a refused connection, so its result alone does not mean that
        // anything listens; the socket's pending error has to be zero as well.
        connected = ::poll(&p, 1, 1000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
                    error == 0;
    }
    ::close(fd);
    return connected;
}

// Running (not yet reaped or ended) children of this process by name.
int children_named(std::string_view name)
{
    int found = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        // Entries that are no processes have no `stat` inside, and a process can end between the
        // listing and this read. Both show up as a failed read and are skipped.
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat))
            continue;
        const auto open = stat.find('(');
        // The name stands in parentheses and may itself contain a closing one, so the last one in
        // the line ends it. From `4242 (ffmpeg) S 4200 ...` the text after the parenthesis and its
        // space gives state `S` and parent 4200.
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        int parent = 0;
        rest >> state >> parent;
        // Only direct children count, and a zombie has already ended even if nobody has reaped it.
        // The kernel cuts this name to 15 characters, so a longer `name` would never match.
        if (parent == ::getpid() && state != 'Z' && stat.substr(open + 1, close - open - 1) == name)
            ++found;
    }
    return found;
}

// The tests share one shell, one runtime, one command table and one log, all made once for the
// suite; between tests only the windows other than `main` are removed. Because the log keeps
// growing, each test uses window labels of its own and searches for lines by label, which is what
// makes the exact line counts valid. The test body runs on the GTK thread, so anything that
// depends on a window or a page moves on only while a helper turns the loop.
class WindowCloseTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Leaves `shell_` null and `media_failed_` false, which `SetUp` reads as a missing display
        // and turns into a skip rather than a failure.
        if (!gtk_init_check())
            return;
        folder_ = new fs::path(fs::temp_directory_path() / ("mirava-window-close-" + std::to_string(::getpid())));
        fs::create_directories(*folder_);
        runtime_ = new runtime::Runtime(2);
        media_ = new MediaServer();
        // Also leaves `shell_` null, but with the flag set, so that broken media fail the tests
        // instead of looking like a missing display.
        if (!media_->start(*folder_, *runtime_)) {
            media_failed_ = true;
            return;
        }
        gate_ = new PrepareGate();
        commands_ = new commands::CommandTable(playback_commands(*gate_));

        // The table keeps views of the paths and bodies: they live as long as the shell.
        pages_ = new std::vector<std::pair<std::string, std::string>>{
            {"/test/bridge.js", read_source("frontend/assets/bridge.js")},
            {"/test/main.html", MAIN_PAGE},
            {"/test/sessions.html", SESSION_PAGE}};
        const auto& pages = *pages_;
        compressed_ = new std::vector<std::string>();
        // The bodies are all compressed before the table takes its first view of them. Growing
        // this vector later could move the strings and leave those views dangling.
        for (const auto& [path, body] : pages)
            compressed_->push_back(testing::brotli(body));
        table_ = new std::vector<EmbeddedAsset>();
        for (std::size_t i = 0; i < pages.size(); ++i)
            table_->push_back(EmbeddedAsset{pages[i].first, (*compressed_)[i], pages[i].second.size()});
        // The origin serves nothing without the built pages.
        for (const auto& asset : generated_asset_set().assets)
            table_->push_back(asset);
        // Copies the generated set to keep its other fields and replaces just the asset list with
        // the one that has the test pages in front.
        AssetSet set = generated_asset_set();
        set.assets = *table_;
        ShellOptions options;
        options.context = build_app_context(set);
        // The first configured window opens the test's main page in place of its usual address;
        // the tests then use that page to open further windows.
        options.context.config.windows[0].url = "/test/main.html";
        options.commands = commands_;
        options.single_instance = false;
        // The owning pointer itself lives on the heap and is not freed, so the log outlasts the
        // suite. `log_` is taken from it before the setup is handed the owner.
        auto* log = new std::unique_ptr<runtime::DiagnosticsLog>(runtime::DiagnosticsLog::memory());
        log_ = log->get();
        app_ = new std::shared_ptr<app_state::Application>();
        // The test media are served on loopback: the sessions' fetches go
        // through an outbound proxy that lets them reach it.
        app_state::ApplicationOptions app_options;
        app_options.media_from_loopback = true;
        // The shell is looked up through a function because `shell_` is still null here: it is
        // assigned further down, from the options that this setup belongs to. The setup must
        // therefore not call the function before the constructor has returned.
        options.setup = mirava::testing::shell_setup(*runtime_, []() -> Shell& { return *shell_; }, *log, *app_,
                                                     std::move(app_options));
        shell_ = new Shell(std::move(options), *log_);
        if (!shell_->start())
            shell_failed_ = true;
    }

    // The rest lives until the process ends (the shell's pages may still
    // use the tables), but the media server is a process of its own that
    // holds the test's output open: it must go now.
    static void TearDownTestSuite()
    {
        delete media_;
        media_ = nullptr;
    }

    void SetUp() override
    {
        // `shell_` is null both without a display and after a media failure; only the first is a
        // reason to skip, the second fails in the next check.
        if (!shell_ && !media_failed_)
            GTEST_SKIP() << "no display";
        ASSERT_FALSE(media_failed_) << "the test media could not be made or served";
        ASSERT_FALSE(shell_failed_);
        // `page_ready` is asked first, so no script is sent to a page that is not up yet. The
        // inner `js` turns the GTK loop itself, nested in this wait.
        ASSERT_TRUE(wait_until([] { return shell_->page_ready("main") && js("main", "return window.ready === true;") == true; }))
            << "ready " << shell_->page_ready("main") << " page " << js("main", "return document.body.textContent;");
        // A test that stopped early may have left the gate closed, which would delay the prepares
        // of the next one.
        gate_->open = true;
    }

    void TearDown() override
    {
        // GoogleTest calls this after a skipped `SetUp` too, when there is no shell.
        if (!shell_)
            return;
        // Destroying a window sends its page no close request, so this also removes windows whose
        // page is stuck or would refuse to close. The wait below lets the shell drop them from its
        // list before the next test starts.
        for (const auto& label : shell_->window_labels())
            if (label != "main")
                gtk_window_destroy(shell_->window(label));
        wait_until([] { return shell_->window_labels().size() == 1; });
    }

    // Runs the GTK loop until `done` holds; bounded in time.
    static bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s)
    {
        return mirava::testing::run_gtk_until(done, limit);
    }

    // Runs an async function body in the window's page; its value as JSON,
    // or a "no answer" text when the page does not answer within `limit`.
    static json js(std::string_view label, const std::string& body, std::chrono::milliseconds limit = 20s)
    {
        // A missing window, a script error and a timeout all come back as strings, so a comparison
        // such as `== true` or `== 1` just fails instead of throwing.
        WebKitWebView* view = shell_->view(label);
        if (!view)
            return "no such window";
        // Shared between this call and the callback, since the callback can arrive after `js` has
        // given up on a stuck page and its stack frame is gone.
        struct State {
            bool finished = false;
            json value = "no answer";
        };
        auto state = std::make_shared<State>();
        GCancellable* cancel = g_cancellable_new();
        webkit_web_view_call_async_javascript_function(
            view, body.c_str(), -1, nullptr, nullptr, nullptr, cancel,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                // Takes back the heap-allocated pointer passed as user data, so the callback's
                // share of the state is released on every path out of it.
                std::unique_ptr<std::shared_ptr<State>> s(static_cast<std::shared_ptr<State>*>(data));
                GError* error = nullptr;
                JSCValue* value =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (value) {
                    // `undefined` has no JSON form, so a body without a return value gives null
                    // here.
                    gchar* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
                    (*s)->value = text ? mirava::testing::parse_json(text) : json();
                    g_free(text);
                    g_object_unref(value);
                } else {
                    (*s)->value = std::string("error: ") + (error ? error->message : "unknown");
                }
                g_clear_error(&error);
                (*s)->finished = true;
            },
            new std::shared_ptr<State>(state));
        wait_until([&] { return state->finished; }, limit);
        // Does nothing after an answer. After a timeout it abandons the call, so that WebKit ends
        // it with an error and the callback runs and frees its data.
        g_cancellable_cancel(cancel);
        g_object_unref(cancel);
        return state->finished ? state->value : json("no answer");
    }

    static void open_window(const std::string& label, const std::string& url)
    {
        // Asks through the main page's bridge, so the window is made by the shell's own command as
        // it is for a real page. Serializing the label and the address turns them into quoted
        // script literals, so quotes or backslashes in them cannot break the code around them.
        const json opened = js("main", "try { return {ok: await window.__LUMEX_INTERNALS__.invoke("
                                       "'plugin:webview|create_webview_window', {options: {label: " +
                                           boost::json::serialize(json(label)) + ", url: " + boost::json::serialize(json(url)) +
                                           ", title: 'Clip', width: 400, height: 300}})}; } catch (e) { return {err: String(e)}; }");
        ASSERT_TRUE(opened.is_object() && opened.get_object().contains("ok")) << opened;
        // `subscribed` is set only after the page's registration for close requests has resolved.
        // A close sent earlier could find a page that does not listen yet, which is a different
        // case from those tested here.
        ASSERT_TRUE(wait_until([&] { return shell_->page_ready(label) && js(label, "return window.subscribed === true;") == true; }));
        // The window is on the screen before the window manager can close it.
        ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(shell_->window(label))); }));
    }

    // A session prepared by the page in `label`: its playback address.
    static std::string prepare_in_page(const std::string& label, const std::string& command, const json& args,
                                       const std::string& stop)
    {
        // `window.prepare` also records the session and its stop command in the page, which is how
        // the page's close handler knows what to stop. A failed prepare is reported without ending
        // the test and gives an empty address.
        const json reply = js(label, "try { return (await window.prepare(" + boost::json::serialize(json(command)) + ", " +
                                         boost::json::serialize(args) + ", " + boost::json::serialize(json(stop)) +
                                         ")).playbackUrl; } catch (e) { return {err: String(e)}; }");
        EXPECT_TRUE(reply.is_string()) << reply;
        return reply.is_string() ? std::string(reply.get_string()) : std::string();
    }

    // A stream session the core made without any page, as it does for a
    // received live item that it hands to the next player window.
    static models::PreparedStream prepare_in_core(const std::string& url)
    {
        // The reply may be delivered on another thread than this one, so it is written and read
        // under the mutex while this thread keeps turning the GTK loop.
        std::optional<commands::CommandReply> reply;
        std::mutex mutex;
        commands_->invoke("prepare_stream_playback", json{{"url", url}, {"streamKind", "vod"}}, *app_,
                          [&](commands::CommandReply r) {
                              std::lock_guard lock(mutex);
                              reply = std::move(r);
                          });
        wait_until([&] {
            std::lock_guard lock(mutex);
            return reply.has_value();
        });
        std::lock_guard lock(mutex);
        // Tells apart three outcomes: no reply in time, a reply that is an error, and a reply with
        // the JSON text. The first two fail the test and return an empty stream.
        EXPECT_TRUE(reply && *reply) << (reply && !*reply ? reply->error().message : "no reply");
        if (!reply || !*reply)
            return {};
        const json prepared = boost::json::parse(**reply);
        return models::PreparedStream{std::string(prepared.at("id").as_string()),
                                      std::string(prepared.at("playbackUrl").as_string())};
    }

    // Flushes first, so that lines already written are in the result. It covers the whole suite's
    // log, so `text` should hold the window's label to count one window's lines.
    static std::vector<std::string> log_lines_with(std::string_view text)
    {
        log_->flush();
        std::vector<std::string> found;
        for (auto& line : log_->lines())
            if (line.find(text) != std::string::npos)
                found.push_back(std::move(line));
        return found;
    }

    static inline fs::path* folder_ = nullptr;
    static inline MediaServer* media_ = nullptr;
    // Together with a null `shell_` this separates a media failure from a missing display.
    static inline bool media_failed_ = false;
    static inline bool shell_failed_ = false;
    static inline runtime::Runtime* runtime_ = nullptr;
    static inline PrepareGate* gate_ = nullptr;
    static inline commands::CommandTable* commands_ = nullptr;
    // Paths and plain bodies of the test pages; the asset table holds views into these strings, so
    // the vector must not change once the table is built.
    static inline std::vector<std::pair<std::string, std::string>>* pages_ = nullptr;
    static inline std::vector<std::string>* compressed_ = nullptr;
    static inline std::vector<EmbeddedAsset>* table_ = nullptr;
    static inline runtime::DiagnosticsLog* log_ = nullptr;
    static inline Shell* shell_ = nullptr;
    static inline std::shared_ptr<app_state::Application>* app_ = nullptr;
};

// One window holds two sessions that the shell can learn of in different ways: one named in the
// window's address, one prepared by its page. With the page's script thread blocked, its own close
// handler cannot stop either, so whatever ends them must come from outside the page.
TEST_F(WindowCloseTest, AStuckPageClosesSoonAfterTheWindowManagersCloseAndItsSessionsEnd)
{
    // A stream the core prepared is handed to the window in its address; the
    // page prepares a local media session itself.
    const models::PreparedStream handed = prepare_in_core(media_->url("/vod/index.m3u8"));
    const std::string label = "player_stuck_1";
    // With no reserved characters allowed, the colon and slashes of the address are escaped too,
    // and it stays a single value in the query.
    char* escaped = g_uri_escape_string(handed.playback_url.c_str(), nullptr, FALSE);
    const std::string address = "/test/sessions.html?id=1&preparedStreamId=" + handed.id + "&preparedStreamUrl=" + escaped;
    g_free(escaped);
    open_window(label, address);
    const std::string local = prepare_in_page(label, "prepare_local_media_playback",
                                              json{{"url", "file://" + (*folder_ / "clip.mp4").string()}},
                                              "stop_local_media_playback");
    // Shows that both servers are up and the session's folder exists, without which the later
    // checks that they are gone would prove nothing.
    ASSERT_TRUE(port_answers(local));
    ASSERT_TRUE(port_answers(handed.playback_url));
    ASSERT_TRUE(fs::exists(mirava::testing::test_folder() / "sessions" / handed.id));

    // The page's script thread never comes back.
    webkit_web_view_evaluate_javascript(shell_->view(label), "setTimeout(() => { for (;;) {} }, 0);", -1, nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    // Half a second without an answer confirms that the endless loop has begun; a close sent
    // before that might still be handled by the page.
    ASSERT_EQ(js(label, "return 1;", 500ms), "no answer");

    const auto closed_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(testing::send_window_manager_close(shell_->window(label)));
    ASSERT_TRUE(wait_until([&] { return shell_->window(label) == nullptr; }, 10s));
    // The shell's limit is 2000 ms, which leaves one second for the close itself. The wait above
    // is longer on purpose, so a slow close is told apart from one that never happens.
    EXPECT_LE(std::chrono::steady_clock::now() - closed_at, 3s);
    EXPECT_EQ(log_lines_with("shell closed a window whose page did not handle its close within 2000 ms label=" + label).size(), 1u);

    EXPECT_TRUE(wait_until([&] { return !port_answers(local) && !port_answers(handed.playback_url); }, 10s));
    EXPECT_TRUE(wait_until([] { return children_named("ffmpeg") == 0; }, 10s)) << "the stream's ffmpeg still runs";
    EXPECT_TRUE(wait_until([&] { return !fs::exists(mirava::testing::test_folder() / "sessions" / handed.id); }, 10s));
    // One line for the session from the address and one for the page's own; a third would mean
    // that a session was stopped twice.
    EXPECT_EQ(log_lines_with("shell stopped a session its window left label=" + label).size(), 2u);
    // The other window's page was not touched.
    EXPECT_EQ(js("main", "return 1;"), 1);
}

// An AVTransport action of a phone, on the running receiver's renderer
// state: its reply's body.
std::string av_transport(runtime::Runtime& rt, const upnp::SharedRendererState& renderer, std::string_view action,
                         std::string_view args = "")
{
    // The action's name fills three places, the SOAPACTION header and both ends of the body's
    // element, which therefore agree. `args` goes in as raw XML, so the caller has to pass
    // complete elements with escaped text.
    const std::string request = fmt::format(
        "POST /AVTransport/control HTTP/1.1\r\nHost: 10.0.0.2:8199\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"
        "SOAPACTION: \"urn:schemas-upnp-org:service:AVTransport:1#{0}\"\r\n\r\n"
        "<?xml version=\"1.0\"?><s:Envelope><s:Body><u:{0}><InstanceID>0</InstanceID>{1}</u:{0}></s:Body></s:Envelope>",
        action, args);
    // The lambda captures nothing and takes its arguments by value, so they live in the
    // coroutine's frame and stay valid while it waits for the renderer's lock.
    auto act = [](upnp::SharedRendererState renderer, std::string request) -> boost::asio::awaitable<std::string> {
        // A log of its own keeps these requests out of the suite's log, whose lines the tests
        // count.
        auto log = runtime::DiagnosticsLog::memory();
        auto access = co_await renderer->lock();
        co_return upnp::handle_av_transport(*access, request, *log, platform::random_uuids(), platform::system_wall_clock())
            .response.body;
    };
    return mirava::testing::run_sync(rt, act(renderer, request));
}

// Returns the text between the first `open` and the next `close`, or an empty string if either is
// missing. For `<RelTime>00:00:07</RelTime>` the start is 0 and the end 17, so it takes 8
// characters from position 9: `00:00:07`.
std::string between(const std::string& text, const std::string& open, const std::string& close)
{
    const auto start = text.find(open);
    const auto end = start == std::string::npos ? std::string::npos : text.find(close, start);
    return end == std::string::npos ? std::string() : text.substr(start + open.size(), end - start - open.size());
}

// Acts as the phone by handing SOAP requests straight to the renderer state, and as the player by
// reporting from its page. The state is then read through the same requests, so the test sees what
// a phone would be told.
TEST_F(WindowCloseTest, AStuckPlayerThatTheShellClosesReadsStoppedOnThePhone)
{
    // A receiver runs (without sockets: only its renderer state), and a
    // phone has cast the media and pressed Play.
    const std::string media_url = "http://10.0.0.9/show/index.m3u8";
    auto& app = **app_;
    auto renderer = upnp::make_shared_renderer_state(app.executor(), upnp::initial_renderer_state("Box", "uuid:x"));
    auto receiver = std::make_shared<dlna::ReceiverHandle>(app.executor(), renderer,
                                                          std::make_shared<runtime::TaskGroup>(), app.log());
    // Makes this receiver the application's current one, so that the page's report has a renderer
    // state to reach.
    mirava::testing::run_sync(*runtime_, app_state::set_receiver(app.state(), receiver));
    auto phone = [&](std::string_view action, std::string_view args = "") {
        return av_transport(*runtime_, renderer, action, args);
    };
    phone("SetAVTransportURI", "<CurrentURI>" + media_url + "</CurrentURI><CurrentURIMetaData></CurrentURIMetaData>");
    phone("Play", "<Speed>1</Speed>");
    auto transport_state = [&] {
        return between(phone("GetTransportInfo"), "<CurrentTransportState>", "</CurrentTransportState>");
    };
    ASSERT_EQ(transport_state(), "PLAYING");

    // Its player window plays and reports, then its script thread never
    // comes back.
    const std::string label = "player_report_1";
    char* escaped = g_uri_escape_string(media_url.c_str(), nullptr, FALSE);
    open_window(label, std::string("/test/sessions.html?id=1&url=") + escaped + "&title=Show");
    g_free(escaped);
    const json reported = js(label, "return await window.__LUMEX_INTERNALS__.invoke('report_player_state', {url: " +
                                        boost::json::serialize(json(media_url)) +
                                        ", playbackState: 'playing', positionSeconds: 7.5, durationSeconds: 20});");
    ASSERT_EQ(reported, true);
    // Confirms that the report reached the renderer before the page is blocked. The 7.5 seconds
    // read as 7, since the time is given in whole seconds.
    ASSERT_EQ(between(phone("GetPositionInfo"), "<RelTime>", "</RelTime>"), "00:00:07");
    webkit_web_view_evaluate_javascript(shell_->view(label), "setTimeout(() => { for (;;) {} }, 0);", -1, nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(js(label, "return 1;", 500ms), "no answer");

    ASSERT_TRUE(testing::send_window_manager_close(shell_->window(label)));
    ASSERT_TRUE(wait_until([&] { return shell_->window(label) == nullptr; }, 10s));
    ASSERT_EQ(log_lines_with("its close within 2000 ms label=" + label).size(), 1u);
    // The phone reads the end where the page last was.
    EXPECT_TRUE(wait_until([&] { return transport_state() == "STOPPED"; }, 10s)) << transport_state();
    // The stop must not reset the position: the phone still gets the 7 seconds last reported.
    EXPECT_EQ(between(phone("GetPositionInfo"), "<RelTime>", "</RelTime>"), "00:00:07");

    // Takes the receiver out again, because the application is shared and a later test would
    // otherwise run with it. Getting the same handle back also shows that closing the window did
    // not remove it.
    auto taken = mirava::testing::run_sync(*runtime_, app_state::take_receiver(app.state()));
    EXPECT_EQ(taken, receiver);
    mirava::testing::run_sync(*runtime_, receiver->stop());
}

// The counterpart to the stuck pages: here the page answers in time, once by letting its window go
// and once by keeping it, and the shell's time limit must not interfere with either.
TEST_F(WindowCloseTest, APageThatHandlesItsCloseDecidesAsBefore)
{
    const std::string file_url = "file://" + (*folder_ / "clip.mp4").string();

    // It stops its session and lets the window go: the shell adds nothing.
    open_window("player_tidy_1", "/test/sessions.html");
    const std::string tidy = prepare_in_page("player_tidy_1", "prepare_local_media_playback", json{{"url", file_url}},
                                             "stop_local_media_playback");
    ASSERT_TRUE(testing::send_window_manager_close(shell_->window("player_tidy_1")));
    ASSERT_TRUE(wait_until([] { return shell_->window("player_tidy_1") == nullptr; }, 10s));
    EXPECT_TRUE(wait_until([&] { return !port_answers(tidy); }, 10s));
    // No line for a stopped session means that the page's own stop had already taken it off the
    // shell's hands.
    EXPECT_TRUE(log_lines_with("window left label=player_tidy_1").empty() && log_lines_with("its close within 2000 ms label=player_tidy_1").empty());

    // It keeps its window: the window stays beyond the limit, and the page
    // still answers.
    open_window("player_keep_1", "/test/sessions.html");
    js("player_keep_1", "window.keepOpen = true; return null;");
    ASSERT_TRUE(testing::send_window_manager_close(shell_->window("player_keep_1")));
    ASSERT_TRUE(wait_until([] { return js("player_keep_1", "return window.closeRequests;") == 1; }, 10s));
    // The condition never holds, so this turns the GTK loop for the whole time, one second past
    // the limit. A plain sleep would keep the loop from running the shell's timers and hide a
    // wrong close.
    wait_until([] { return false; }, std::chrono::milliseconds(CLOSE_ANSWER_LIMIT_MS + 1000));
    ASSERT_NE(shell_->window("player_keep_1"), nullptr);
    // Still one request, and an answer at all shows that the page's process survived the limit.
    EXPECT_EQ(js("player_keep_1", "return window.closeRequests;"), 1);
    EXPECT_TRUE(log_lines_with("its close within 2000 ms label=player_keep_1").empty());
}

TEST_F(WindowCloseTest, SessionsLeftByAPageEndWithItsWindow)
{
    const std::string file_url = "file://" + (*folder_ / "clip.mp4").string();

    // Destroyed with no close request at all (as the page's own destroy does).
    open_window("player_left_1", "/test/sessions.html");
    const std::string left = prepare_in_page("player_left_1", "prepare_local_media_playback", json{{"url", file_url}},
                                             "stop_local_media_playback");
    ASSERT_TRUE(port_answers(left));
    // The page gets no close request this way, so its handler does not run and the stop has to
    // come from the shell.
    gtk_window_destroy(shell_->window("player_left_1"));
    EXPECT_TRUE(wait_until([&] { return !port_answers(left); }, 10s));
    EXPECT_EQ(log_lines_with("shell stopped a session its window left label=player_left_1 "
                             "command=stop_local_media_playback").size(), 1u);

    // The session is made only after its window has gone: no page is left to
    // stop it.
    gate_->open = false;
    // The prepare earlier in this test has already set the flag, and without the reset the wait
    // below would end at once.
    gate_->entered = false;
    open_window("player_late_1", "/test/sessions.html");
    // Sent without waiting for a result: the prepare cannot finish while the gate is closed, so
    // `js` would only run into its time limit.
    webkit_web_view_evaluate_javascript(shell_->view("player_late_1"),
                                        ("window.prepare('prepare_local_media_playback', " +
                                         boost::json::serialize(json{{"url", file_url}}) + ", 'stop_local_media_playback');")
                                            .c_str(),
                                        -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    // The window may go only once the command is under way; destroyed earlier, it might take the
    // request with it and no late session would be made.
    ASSERT_TRUE(wait_until([] { return gate_->entered.load(); }, 10s));
    gtk_window_destroy(shell_->window("player_late_1"));
    gate_->open = true;
    // The stop can be logged only after the session exists, so by then the command has stored the
    // address that is read below.
    ASSERT_TRUE(wait_until([] { return !log_lines_with("window left label=player_late_1").empty(); }, 10s));
    EXPECT_EQ(log_lines_with("shell stopped a session its window left label=player_late_1 "
                             "command=stop_local_media_playback").size(), 1u);
    std::string late;
    {
        std::lock_guard lock(gate_->mutex);
        late = gate_->playback_url;
    }
    EXPECT_TRUE(wait_until([&] { return !port_answers(late); }, 10s));
}

}  // namespace
}  // namespace mirava::shell
