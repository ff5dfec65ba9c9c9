// The shell with real web views under the X display of the test run: one
// shell per process (WebKit takes the application's scheme only once), test
// pages beside the built ones, and a small command table of its own.
#include "shell/shell.h"

#include <gtest/gtest.h>

#include "brotli_support.h"
#include "gtk_loop.h"
#include "shell_application.h"
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "app_state/application.h"
#include "commands/command_table.h"
#include "runtime/diagnostics_log.h"
#include "runtime/runtime.h"
#include "support/json.h"

namespace mirava::shell {
namespace {

using json = boost::json::value;
using namespace std::chrono_literals;

// Reads the file as raw bytes. A file that cannot be opened gives an empty string and no error
// here; for bridge.js that would show up later as pages that never set window.subscribed, since
// their import fails.
std::string read_source(const std::string& relative)
{
    std::ifstream in(std::string(MIRAVA_SOURCE_DIR) + "/" + relative, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

using testing::brotli;

// Test pages use the front end's real bridge module. Each keeps what it
// receives in window.seen, and says it is set up by window.subscribed.
const char* const LISTENING_PAGE = R"(<!doctype html><html><head><script type="module">
import { listen, getCurrent, invoke } from '/test/bridge.js';
window.seen = [];
window.bridge = { invoke, getCurrent };
listen('mirava-state', (e) => window.seen.push(e)).then(() => { window.subscribed = true; });
</script></head><body>test page</body></html>)";

// The handler counts the request and leaves the default alone, so the bridge module goes on to
// destroy the window. Tests have to wait for window.subscribed before they close it, because until
// then the listener may not be registered.
const char* const CLOSING_PAGE = R"(<!doctype html><html><head><script type="module">
import { getCurrent } from '/test/bridge.js';
window.closeRequests = 0;
getCurrent().onCloseRequested(async (e) => { window.closeRequests += 1; window.lastClose = e.event; })
  .then(() => { window.subscribed = true; });
</script></head><body>closing page</body></html>)";

// Loads no bridge module, so it never sets window.subscribed and registers no close listener.
// Tests can wait for page_ready alone, and one of them compares the body text with this literal.
const char* const PLAIN_PAGE = "<!doctype html><html><body>plain page</body></html>";

// The shape page_invoke gives for a rejected call, so a whole reply can be compared at once.
json err_reply(const std::string& text)
{
    return boost::json::object{{"err", text}};
}

// The is_object check has to come first, because get_object requires an object. A script that
// failed leaves a null value in its outcome, and that must count as "no such member".
bool has_member(const json& v, std::string_view key) { return v.is_object() && v.get_object().contains(key); }

// Owns the page bodies and their compressed bytes next to the table made from them. The fixture
// keeps one instance for the life of the process, so the strings stay in place as long as the
// shell runs.
struct TestAssets {
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> compressed;
    std::vector<EmbeddedAsset> table;

    TestAssets()
    {
        files = {{"/test/bridge.js", read_source("frontend/assets/bridge.js")},
                 {"/test/listening.html", LISTENING_PAGE},
                 {"/test/closing.html", CLOSING_PAGE},
                 {"/test/plain.html", PLAIN_PAGE}};
        // Compresses every body before the table is started, so no later growth of this vector
        // moves a string that a table entry was made from.
        for (const auto& [path, body] : files)
            compressed.push_back(brotli(body));
        // The last value is the length before compression, not that of the stored bytes: for the
        // plain page it is 51, however long its brotli form is.
        for (std::size_t i = 0; i < files.size(); ++i)
            table.push_back(EmbeddedAsset{files[i].first, compressed[i], files[i].second.size()});
        // The built pages follow the test pages in one table, so both are served from the same
        // origin. The last test relies on this to open /player.html and /index.html.
        for (const auto& asset : generated_asset_set().assets)
            table.push_back(asset);
    }
};

// One row for each way a command can end: a result or an argument error at once (echo), a plain
// failure (fail), and an answer that comes later from a coroutine (slow).
commands::CommandTable test_commands()
{
    commands::CommandTable table;
    table.add_inline("echo", [](commands::CommandArgs& args) -> commands::CommandReply {
        auto text = args.text("text");
        if (!text)
            return text.error();
        // A successful reply is JSON text, which the page receives parsed: for the text "hi" it
        // sees the object {"echo": "hi"}, not a string holding it.
        return boost::json::serialize(boost::json::object{{"echo", *text}});
    });
    table.add_inline("fail", [](commands::CommandArgs&) -> commands::CommandReply {
        return make_error("test.fail", "The test command failed.");
    });
    table.add_task("slow", [](commands::CommandArgs& args) -> boost::asio::awaitable<commands::CommandReply> {
        // The coroutine is suspended while the timer runs, so no runtime thread is blocked. The
        // 300 ms matter to the test of late replies, which closes the window after 50 ms and then
        // waits 600 ms; change them together.
        boost::asio::steady_timer timer(args.app()->executor(), 300ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
        // The inner quotes belong to the reply: it has to be JSON text, and the page gets the
        // string late without them.
        co_return std::string("\"late\"");
    });
    return table;
}

// Takes the place of the desktop's opener: addresses and paths are noted down and nothing is
// started. The lists live as long as the process, so a test that compares them has to know what
// earlier tests added.
struct OpenerLog {
    std::vector<std::string> opened;
    std::vector<std::string> revealed;
};

// All tests share one shell and its main window, whose page is not reloaded between them: what a
// test puts into window.seen there is still present in the next. Other windows are destroyed after
// each test. Tests therefore open windows of their own for anything that changes a page, and count
// events on main with earlier ones in mind.
class ShellTest : public ::testing::Test {
protected:
    // Builds the shared objects in the order they depend on each other and starts the shell. They
    // are held by plain pointers, so no static destructor takes the shell or the runtime apart
    // when the process exits.
    static void SetUpTestSuite()
    {
        // Without a display shell_ stays null, which SetUp turns into a skip of each test instead
        // of a failure.
        if (!gtk_init_check())
            return;
        runtime_ = new runtime::Runtime(2);
        assets_ = new TestAssets();
        commands_ = new commands::CommandTable(test_commands());
        opener_ = new OpenerLog();

        // Starts from the generated set and replaces its assets alone, so whatever else the set
        // carries reaches the context as built.
        AssetSet set = generated_asset_set();
        set.assets = assets_->table;
        ShellOptions options;
        options.context = build_app_context(set);
        // Gives the main window the listening page in place of its configured one. SetUp waits for
        // window.subscribed on main, which the built page would not set.
        options.context.config.windows[0].url = "/test/listening.html";
        options.commands = commands_;
        options.single_instance = false;
        // Returns success without doing anything else, so a reply of {"ok": null} together with an
        // entry in the log shows that the shell let the address through. It captures nothing
        // because opener_ is static.
        options.opener.open_uri = [](const std::string& uri) -> Status {
            opener_->opened.push_back(uri);
            return {};
        };
        options.opener.reveal_item = [](const std::string& path) -> Status {
            opener_->revealed.push_back(path);
            return {};
        };
        auto* log = new std::unique_ptr<runtime::DiagnosticsLog>(runtime::DiagnosticsLog::memory());
        // Has to be read before the shell starts: during setup the application takes the log out
        // of the unique_ptr, and this plain pointer is how the shell is given it.
        log_ = log->get();
        app_ = new std::shared_ptr<app_state::Application>();
        // The lambda looks shell_ up when setup runs. It is still null at this point, as the shell
        // is created from these very options, so passing the pointer's present value would not
        // work.
        options.setup = mirava::testing::shell_setup(*runtime_, []() -> Shell& { return *shell_; }, *log, *app_);
        shell_ = new Shell(std::move(options), *log_);
        ASSERT_TRUE(shell_->start());
        // Setup stores the application only when its start succeeded, so this checks that setup
        // ran and worked, beyond what start() reports.
        ASSERT_TRUE(*app_);
    }

    void SetUp() override
    {
        if (!shell_)
            GTEST_SKIP() << "no display";
        // Page readiness alone is not enough: the listener is registered by a promise that may
        // settle after the page has loaded, and an event test that begins earlier could race it.
        // After the first test both conditions normally hold at once.
        ASSERT_TRUE(wait_until([] { return shell_->page_ready("main") && js_bool("main", "window.subscribed"); }));
    }

    // Runs the GTK loop until `done` holds; bounded in time.
    static bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s)
    {
        // A condition that is never true makes this a pause during which GTK, and so the shell,
        // keeps working. Several tests use it that way with limits from 50 to 600 ms; a plain
        // sleep would stop the very events they wait for.
        return mirava::testing::run_gtk_until(done, limit);
    }

    // ok means the script ran to its end, whatever it returned; error is set when it did not. A
    // script that returns undefined has ok true and a null value.
    struct JsOutcome {
        bool ok = false;
        json value;
        std::string error;
    };

    // Runs an async function body in the window's page and waits for it.
    static JsOutcome js(std::string_view label, const std::string& body)
    {
        JsOutcome outcome;
        bool finished = false;
        // The callback is a C function pointer and cannot capture, so it reaches the two locals
        // through this struct, passed as its user data.
        struct State {
            JsOutcome* outcome;
            bool* finished;
        } state{&outcome, &finished};
        // An unknown label is reported at once, with no script started and nothing to wait for.
        WebKitWebView* view = shell_->view(label);
        if (!view) {
            outcome.error = "no such window";
            return outcome;
        }
        // The text is the body of an async function: it needs its own return to give a value, it
        // may use await, and a promise it returns is settled before the callback runs.
        webkit_web_view_call_async_javascript_function(
            view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* s = static_cast<State*>(data);
                GError* error = nullptr;
                JSCValue* value =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (value) {
                    // undefined has no JSON form, so it is turned into a null value here. The text
                    // and the JSCValue belong to the caller and are released below.
                    gchar* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
                    s->outcome->ok = true;
                    s->outcome->value = text ? mirava::testing::parse_json(text) : json();
                    g_free(text);
                    g_object_unref(value);
                } else {
                    s->outcome->error = error ? error->message : "unknown";
                    g_clear_error(&error);
                }
                *s->finished = true;
            },
            &state);
        // Waiting in the GTK loop is what lets a script await the shell: the shell handles the
        // page's message and sends its reply while this call is still on the stack.
        wait_until([&] { return finished; });
        return outcome;
    }

    // Made for polling: Boolean() turns a property that is not set yet into false, and a script
    // that failed counts as false too, so wait_until simply asks again.
    static bool js_bool(std::string_view label, const std::string& expression)
    {
        auto outcome = js(label, "return Boolean(" + expression + ");");
        return outcome.ok && outcome.value == true;
    }

    // The page's invoke: {ok: reply} or {err: text} as the page saw it.
    static json page_invoke(std::string_view label, const std::string& command, const std::string& args_js)
    {
        // The command is quoted as a JSON string, but args_js is pasted in as it stands. It is a
        // JavaScript expression, so {text: "hi"} with a bare key works, and so does an array. A
        // rejection is caught and becomes {err: ...}, which leaves the script itself successful.
        auto outcome = js(label, "try { return {ok: await window.__LUMEX_INTERNALS__.invoke(" +
                                     boost::json::serialize(json(command)) + ", " + args_js +
                                     ")}; } catch (e) { return {err: e}; }");
        // Fails when the script could not run at all, for instance because the window does not
        // exist; a rejected command does not get here as a failure.
        EXPECT_TRUE(outcome.ok) << outcome.error;
        return outcome.value;
    }

    // Asks from the main window, since player windows are refused this command. It returns when
    // the page is ready, which does not yet mean that its listeners are registered; tests that
    // need those wait for window.subscribed as well. A failed assertion here ends this helper, not
    // the test that called it.
    static void open_window(const std::string& label, const std::string& url)
    {
        auto reply = page_invoke("main", "plugin:webview|create_webview_window",
                                 R"({options: {label: )" + boost::json::serialize(json(label)) + R"(, url: )" + boost::json::serialize(json(url)) +
                                     R"(, title: "T", width: 400, height: 300}})");
        ASSERT_TRUE(has_member(reply, "ok")) << reply;
        ASSERT_TRUE(wait_until([&] { return shell_->page_ready(label); }));
    }

    // gtk_window_destroy does not send a close request, so a window whose page prevents closing,
    // such as player_g_1, goes as well.
    static void close_all_but_main()
    {
        for (const auto& label : shell_->window_labels())
            if (label != "main")
                gtk_window_destroy(shell_->window(label));
        wait_until([] { return shell_->window_labels().size() == 1; });
    }

    void TearDown() override
    {
        // TearDown also runs after a test that was skipped in SetUp, and then there is no shell.
        if (shell_)
            close_all_but_main();
    }

    static inline runtime::Runtime* runtime_ = nullptr;
    static inline TestAssets* assets_ = nullptr;
    static inline commands::CommandTable* commands_ = nullptr;
    static inline OpenerLog* opener_ = nullptr;
    static inline runtime::DiagnosticsLog* log_ = nullptr;
    static inline Shell* shell_ = nullptr;
    static inline std::shared_ptr<app_state::Application>* app_ = nullptr;
};

// Covers each way a call can be settled: a result, the command's own error, a wrong argument type,
// an unknown command, arguments that are not an object, and an answer that comes later.
TEST_F(ShellTest, InvokeAnswersWithResultsAndRejections)
{
    EXPECT_EQ(page_invoke("main", "echo", R"({text: "hi"})"), boost::json::parse(R"({"ok": {"echo": "hi"}})"));
    EXPECT_EQ(page_invoke("main", "fail", "{}"), boost::json::parse(R"({"err": "The test command failed."})"));
    EXPECT_EQ(page_invoke("main", "echo", R"({text: 5})"),
              boost::json::parse(R"({"err": "Command echo got an invalid argument text: expected a string, found a number."})"));
    EXPECT_EQ(page_invoke("main", "no_such_command", "{}"), boost::json::parse(R"({"err": "Command no_such_command not found"})"));
    EXPECT_EQ(page_invoke("main", "echo", "[1, 2]"),
              boost::json::parse(R"({"err": "Command echo needs its arguments as an object."})"));
    // The task row answers later, from a runtime thread.
    EXPECT_EQ(page_invoke("main", "slow", "{}"), boost::json::parse(R"({"ok": "late"})"));
}

TEST_F(ShellTest, MalformedMessagesAreAnsweredNotFatal)
{
    // These are JavaScript expressions, not message texts: a number, a string that is not JSON, a
    // string of valid JSON whose cmd is a number, an object where a string is expected, and null.
    for (const char* message : {"42", "'not json'", "'{\"cmd\": 7}'", "({cmd: 'echo'})", "null"}) {
        SCOPED_TRACE(message);
        // Posts to the message handler directly, because the bridge's invoke would build a
        // well-formed message around whatever it is given.
        auto outcome = js("main", std::string("try { return {ok: await window.webkit.messageHandlers.lumexInvoke"
                                              ".postMessage(") +
                                      message + ")}; } catch (e) { return {thrown: String(e)}; }");
        ASSERT_TRUE(outcome.ok) << outcome.error;
        // The post itself has to resolve, with the refusal inside the answer as err. A promise
        // that rejects would give thrown instead and fail here.
        ASSERT_TRUE(has_member(outcome.value, "ok")) << outcome.value;
        EXPECT_TRUE(has_member(outcome.value.at("ok"), "err")) << outcome.value;
    }
    // Nested far deeper than any call needs: refused before it is read.
    auto deep = js("main", R"(const deep = '['.repeat(100000) + ']'.repeat(100000);
        return await window.webkit.messageHandlers.lumexInvoke.postMessage(
            '{"cmd":"echo","args":{"text":"x","deep":' + deep + '}}');)");
    // The message nests 100000 arrays against a limit of 512. ok shows that the page got an
    // ordinary answer, not a broken connection.
    ASSERT_TRUE(deep.ok) << deep.error;
    EXPECT_EQ(deep.value, err_reply("The page sent a message nested deeper than 512 levels."));
    // One normal call at the end shows that none of the refused messages left the shell unable to
    // answer.
    EXPECT_EQ(page_invoke("main", "echo", R"({text: "still fine"})").at("ok").at("echo"), "still fine");
}

// Counts from an empty window.seen on main, so it has to run before any other test that sends
// mirava-state there; one that did so earlier would make the exact lengths below wrong.
TEST_F(ShellTest, EventsReachEveryWindowAlsoBeforeItsPageIsReady)
{
    open_window("player_a_1", "/test/listening.html");
    ASSERT_TRUE(wait_until([] { return js_bool("player_a_1", "window.subscribed"); }));

    // From a thread of its own, as the core's tasks send them.
    std::thread([emit = shell_->emit_hook()] { emit("mirava-state", R"({"n":1})"); }).join();
    for (const char* label : {"main", "player_a_1"}) {
        SCOPED_TRACE(label);
        ASSERT_TRUE(wait_until([&] { return js_bool(label, "window.seen.length === 1"); }));
        auto seen = js(label, "return window.seen[0];");
        EXPECT_EQ(seen.value.at("event"), "mirava-state");
        EXPECT_EQ(seen.value.at("payload"), boost::json::parse(R"({"n":1})"));
        EXPECT_TRUE(seen.value.at("id").is_int64());
    }

    // A window whose page has not loaded yet gets the event once it has. The
    // shell takes both calls in order, so the event meets a window that is
    // still loading.
    auto both = js("main", R"(const i = window.__LUMEX_INTERNALS__;
        const created = i.invoke('plugin:webview|create_webview_window',
                                 {options: {label: 'player_b_2', url: '/test/listening.html'}});
        const sent = i.invoke('plugin:event|emit', {event: 'mirava-state', payload: {n: 2}});
        return await Promise.all([created, sent]);)");
    ASSERT_TRUE(both.ok) << both.error;
    ASSERT_TRUE(wait_until([] { return shell_->page_ready("player_b_2"); }));
    // Exactly one event: the window receives the one sent while it was loading, but not {"n":1},
    // which was sent before it existed.
    ASSERT_TRUE(wait_until([] { return js_bool("player_b_2", "window.seen.length === 1"); }));
    EXPECT_EQ(js("player_b_2", "return window.seen[0].payload;").value, boost::json::parse(R"({"n":2})"));

    // Events only reach listeners of that name; a payload that is not JSON is dropped.
    shell_->emit_hook()("mirava-play", R"({"n":3})");
    shell_->emit_hook()("mirava-state", "{not json");
    // The last event serves as a marker. Once it has arrived as the third entry, the two before it
    // can be judged: the list 1, 2, 4 shows that neither the other event name nor the broken text
    // got through.
    shell_->emit_hook()("mirava-state", R"({"n":4})");
    ASSERT_TRUE(wait_until([] { return js_bool("main", "window.seen.length === 3"); }));
    EXPECT_EQ(js("main", "return window.seen.map((e) => e.payload.n);").value, boost::json::parse("[1, 2, 4]"));
}

TEST_F(ShellTest, EventPayloadsReachThePagesAsTheCoreWroteThem)
{
    // The records' member order is the core's, not an alphabetical one.
    const std::string payload = R"({"zeta":1,"service":{"isRunning":true,"deviceIp":"","httpPort":null},)"
                                R"("items":[{"title":"b","id":"a"}],"alpha":"\u00e9\n"})";
    // Counted from the present length, because main keeps the events of earlier tests.
    const auto before = js("main", "return window.seen.length;").value.to_number<int>();
    shell_->emit_hook()("mirava-state", payload);
    ASSERT_TRUE(wait_until([&] { return js_bool("main", "window.seen.length === " + std::to_string(before + 1)); }));
    EXPECT_EQ(js("main", "return JSON.stringify(window.seen[window.seen.length - 1].payload);").value,
              json(R"({"zeta":1,"service":{"isRunning":true,"deviceIp":"","httpPort":null},)"
                   R"("items":[{"title":"b","id":"a"}],"alpha":"é\n"})"));
}

TEST_F(ShellTest, ShellCommandsRejectArgumentsOfTheWrongShape)
{
    // Sent from a player window because main may not set titles: there the call would be refused
    // before its arguments were looked at.
    open_window("player_args", "/test/plain.html");
    struct Case {
        const char* command;
        const char* args;
        const char* error;
    };
    // The first six rows and the opener row name commands this window may use, so they fail on
    // their arguments. The rows that end in "not allowed by ACL" fail on the right to call:
    // creating a window with {} gives that error here, while from main the same gap is reported as
    // a missing label.
    const Case cases[] = {
        {"plugin:event|listen", R"({event: "mirava-state", target: {kind: "Any"}})",
         "Command plugin:event|listen needs a callback number as handler."},
        {"plugin:event|listen", R"({event: "bad event!", target: {kind: "Any"}, handler: 1})",
         "Event name \"bad event!\" is not valid."},
        {"plugin:event|listen", R"({event: "x", target: {kind: "WebviewWindow"}, handler: 1})",
         "Command plugin:event|listen needs the target's label."},
        {"plugin:event|listen", R"({target: {kind: "Any"}, handler: 1})",
         "Command plugin:event|listen needs the text argument event."},
        {"plugin:event|unlisten", R"({event: "x", eventId: "1"})",
         "Command plugin:event|unlisten needs the number eventId."},
        {"plugin:window|set_title", R"({label: "player_args", value: 7})",
         "Command plugin:window|set_title needs the text argument value."},
        {"plugin:webview|create_webview_window", "{}", "Command plugin:webview|create_webview_window not allowed by ACL"},
        {"plugin:opener|reveal_item_in_dir", "{path: 5}",
         "Command plugin:opener|reveal_item_in_dir needs the path of an item."},
        {"plugin:window|no_such_thing", "{}", "Command plugin:window|no_such_thing not allowed by ACL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        EXPECT_EQ(page_invoke("player_args", c.command, c.args), err_reply(c.error));
    }
    // Still the title open_window gave it, so the rejected value 7 changed nothing.
    EXPECT_STREQ(gtk_window_get_title(shell_->window("player_args")), "T");
}

TEST_F(ShellTest, CapabilitiesFollowTheCallersOwnLabel)
{
    const std::string refused_title = R"({"err": "Command plugin:window|set_title not allowed by ACL"})";
    // The main window is refused even for itself: rights go by the caller's label and command, not
    // by which window the call is aimed at.
    EXPECT_EQ(page_invoke("main", "plugin:window|set_title", R"({label: "main", value: "X"})"),
              boost::json::parse(refused_title));
    EXPECT_EQ(page_invoke("main", "plugin:window|destroy", R"({label: "main"})"),
              boost::json::parse(R"({"err": "Command plugin:window|destroy not allowed by ACL"})"));
    EXPECT_EQ(page_invoke("main", "plugin:window|close", R"({label: "main"})"),
              boost::json::parse(R"({"err": "Command plugin:window|close not allowed by ACL"})"));

    open_window("player_c_1", "/test/listening.html");
    EXPECT_EQ(page_invoke("player_c_1", "plugin:window|set_title", R"({label: "player_c_1", value: "Clip"})"),
              boost::json::parse(R"({"ok": null})"));
    EXPECT_STREQ(gtk_window_get_title(shell_->window("player_c_1")), "Clip");
    // Naming another window in the arguments still acts on the caller's own.
    EXPECT_EQ(page_invoke("player_c_1", "plugin:window|set_title", R"({label: "main", value: "Hijack"})"),
              boost::json::parse(R"({"ok": null})"));
    // The call above answered with success, so the title has to be checked on the main window
    // itself to see that it was not the one changed.
    EXPECT_STREQ(gtk_window_get_title(shell_->window("main")), "Mirava");
    EXPECT_EQ(page_invoke("player_c_1", "plugin:webview|create_webview_window",
                          R"({options: {label: "player_x", url: "/test/plain.html"}})"),
              boost::json::parse(R"({"err": "Command plugin:webview|create_webview_window not allowed by ACL"})"));

    // Labels outside both patterns get no shell operation at all.
    for (const char* label : {"player", "Player_x"}) {
        // "player" lacks the underscore that the permitted player labels here have, and "Player_x"
        // differs from them in case alone, so the match has to be exact in both respects.
        SCOPED_TRACE(label);
        open_window(label, "/test/listening.html");
        EXPECT_EQ(page_invoke(label, "plugin:event|listen", R"({event: "x", target: {kind: "Any"}, handler: 1})"),
                  err_reply("Command plugin:event|listen not allowed by ACL"));
        EXPECT_EQ(page_invoke(label, "plugin:window|start_dragging", R"({label: ")" + std::string(label) + "\"}"),
                  err_reply("Command plugin:window|start_dragging not allowed by ACL"));
        // The core's own commands are open to every page of the application.
        EXPECT_EQ(page_invoke(label, "echo", R"({text: "x"})").at("ok").at("echo"), "x");
    }
}

TEST_F(ShellTest, NewWindowsNeedAFreshLabelAndAnOwnPage)
{
    struct Case {
        const char* options;
        const char* error;
    };
    // Every row is refused before a window appears, which is why player_d can be used twice.
    const Case cases[] = {
        {R"({label: "main", url: "/test/plain.html"})", "A window with the label main already exists."},
        {R"({label: "bad label", url: "/test/plain.html"})",
         "Window label \"bad label\" is not valid: use letters, digits, \"_\" and \"-\"."},
        {R"({label: "player_d", url: "https://example.com/"})",
         "Only the application's own pages can be opened in a window, not https://example.com/."},
        {R"({label: "player_d", url: "/test/plain.html", width: "wide"})", "Window option width must be a number of pixels."},
        {R"({url: "/test/plain.html"})", "Command plugin:webview|create_webview_window needs a window label."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        EXPECT_EQ(page_invoke("main", "plugin:webview|create_webview_window", std::string("{options: ") + c.options + "}"),
                  err_reply(c.error));
    }
    // No refused call left a window behind. This also counts on the earlier tests' windows being
    // gone, which TearDown sees to.
    EXPECT_EQ(shell_->window_labels(), std::vector<std::string>{"main"});

    // The page module's WebviewWindow reports a failed creation to its error handlers.
    auto outcome = js("main", R"(const { WebviewWindow } = await import('/test/bridge.js');
        return await new Promise((resolve) => {
          const w = new WebviewWindow('main', { url: '/test/plain.html' });
          w.once('lumex://error', (e) => resolve(e));
        });)");
    EXPECT_EQ(outcome.value, boost::json::parse(R"({"event": "lumex://error", "id": -1,
                                             "payload": "A window with the label main already exists."})"));
}

// A closed window leaves a spare view soon after. The next window takes
// it, with its own label in the bridge and its own page; its web process is
// still its own, so its end leaves the other pages running.
TEST_F(ShellTest, AWindowTakesTheSpareViewAndStaysInAProcessOfItsOwn)
{
    // Stays open to the end as a bystander: it shows below that ending another window's web
    // process does not touch it.
    open_window("player_s_1", "/test/plain.html");
    open_window("player_s_2", "/test/plain.html");
    gtk_window_destroy(shell_->window("player_s_2"));
    // The spare is made some time after the window closes, so the test waits for it; otherwise the
    // next window could be given a new view and the check would prove nothing.
    ASSERT_TRUE(wait_until([] { return shell_->has_spare_view(); }, 30s));
    open_window("player_s_3", "/test/listening.html");
    EXPECT_FALSE(shell_->has_spare_view());
    ASSERT_TRUE(wait_until([] { return js_bool("player_s_3", "window.subscribed"); }));
    // Checks the label and the path together, as the view was made before either was known: a
    // leftover label or a blank page would show here.
    EXPECT_EQ(js("player_s_3", "return [window.bridge.getCurrent().label, location.pathname];").value,
              boost::json::parse(R"(["player_s_3", "/test/listening.html"])"));
    EXPECT_EQ(page_invoke("player_s_3", "echo", R"({text: "x"})").at("ok").at("echo"), "x");

    // Stands in for a crash of the page's process. The two calls after it need live processes
    // behind main and player_s_1, so they fail if either shared the one that ended.
    webkit_web_view_terminate_web_process(shell_->view("player_s_3"));
    EXPECT_EQ(page_invoke("main", "echo", R"({text: "still here"})").at("ok").at("echo"), "still here");
    EXPECT_TRUE(js_bool("player_s_1", "document.body.textContent === 'plain page'"));
}

TEST_F(ShellTest, TopLevelNavigationStaysOnTheApplicationsOrigin)
{
    open_window("player_nav", "/test/plain.html");
    // The outcome is ignored, since a script that leaves its page may not get to report a result.
    js("player_nav", "window.location.href = 'https://example.com/'; return null;");
    // Give a refused navigation time to have happened, were it allowed.
    wait_until([] { return false; }, 500ms);
    EXPECT_STREQ(webkit_web_view_get_uri(shell_->view("player_nav")), "mirava://localhost/test/plain.html");
    // The counterpart to the refusal: a page of the same origin must still load, or a shell that
    // blocked every navigation would pass.
    js("player_nav", "window.location.href = '/test/listening.html'; return null;");
    EXPECT_TRUE(wait_until([] {
        return std::string_view(webkit_web_view_get_uri(shell_->view("player_nav"))) ==
               "mirava://localhost/test/listening.html";
    }));
}

TEST_F(ShellTest, OpenerChecksTheAddressScopeFirst)
{
    // The log is shared by the whole suite, so it is emptied before its exact contents are
    // compared.
    opener_->opened.clear();
    EXPECT_EQ(page_invoke("main", "plugin:opener|open_url", R"({url: "https://example.com/a"})"),
              boost::json::parse(R"({"ok": null})"));
    EXPECT_EQ(page_invoke("main", "plugin:opener|open_url", R"({url: "mailto:me@example.com"})"),
              boost::json::parse(R"({"ok": null})"));
    EXPECT_EQ(page_invoke("main", "plugin:opener|open_url", R"({url: "file:///etc/passwd"})"),
              boost::json::parse(R"({"err": "Not allowed to open url file:///etc/passwd"})"));
    // The address alone would be allowed; naming a program to open it with is what gets the call
    // refused.
    EXPECT_EQ(page_invoke("main", "plugin:opener|open_url", R"({url: "https://example.com/b", with: "sh"})"),
              boost::json::parse(R"({"err": "Opening an address with a named program is not supported."})"));
    EXPECT_EQ(page_invoke("main", "plugin:opener|open_url", R"({})"),
              boost::json::parse(R"({"err": "Command plugin:opener|open_url needs the text argument url."})"));
    // Five calls, two entries: the refused ones did not reach the opener, and the others arrived
    // unchanged and in order.
    EXPECT_EQ(opener_->opened, (std::vector<std::string>{"https://example.com/a", "mailto:me@example.com"}));

    EXPECT_EQ(page_invoke("main", "plugin:opener|reveal_item_in_dir", R"({path: "/tmp/x.mp4"})"),
              boost::json::parse(R"({"ok": null})"));
    // Not cleared beforehand, because no other test reveals an item successfully; the one with
    // path 5 fails on its argument. A new test that reveals something would have to clear the list
    // here.
    EXPECT_EQ(opener_->revealed, std::vector<std::string>{"/tmp/x.mp4"});
}

TEST_F(ShellTest, APlayerThatListensDecidesItsOwnClose)
{
    open_window("player_e_1", "/test/closing.html");
    ASSERT_TRUE(wait_until([] { return js_bool("player_e_1", "window.subscribed"); }));
    // gtk_window_close sends a close request, as the user's close button does, and so gives the
    // page its say. gtk_window_destroy, used elsewhere in these tests, would skip it.
    gtk_window_close(shell_->window("player_e_1"));
    // The page got the request, its handler ran, and the module destroyed the window.
    EXPECT_TRUE(wait_until([] { return shell_->window("player_e_1") == nullptr; }));

    open_window("player_f_1", "/test/plain.html");
    gtk_window_close(shell_->window("player_f_1"));
    // Checked without waiting: with no listener in the page the window is gone by the time
    // gtk_window_close returns.
    EXPECT_EQ(shell_->window("player_f_1"), nullptr);

    // A handler that prevents the default keeps its window.
    open_window("player_g_1", "/test/plain.html");
    // The script awaits the registration, so the listener is in place when js returns and no
    // separate wait for it is needed.
    js("player_g_1", R"(const { getCurrent } = await import('/test/bridge.js');
        window.requests = 0;
        await getCurrent().onCloseRequested((e) => { window.requests += 1; e.preventDefault(); });
        return null;)");
    gtk_window_close(shell_->window("player_g_1"));
    ASSERT_TRUE(wait_until([] { return js_bool("player_g_1", "window.requests === 1"); }));
    // The request has been counted, but a destroy might still follow it. This pause gives it time
    // to happen before the window is checked.
    wait_until([] { return false; }, 300ms);
    EXPECT_NE(shell_->window("player_g_1"), nullptr);
}

TEST_F(ShellTest, AReplyAfterItsWindowClosedIsDropped)
{
    open_window("player_h_1", "/test/plain.html");
    // Starts the slow command and leaves before it answers.
    webkit_web_view_evaluate_javascript(shell_->view("player_h_1"),
                                        "window.__LUMEX_INTERNALS__.invoke('slow', {}).catch(() => {});", -1, nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    // Long enough for the call to reach the shell, and well short of the 300 ms the command takes,
    // so the window closes while the answer is outstanding.
    wait_until([] { return false; }, 50ms);
    gtk_window_destroy(shell_->window("player_h_1"));
    // The same label again: the old call's late answer must not reach it.
    open_window("player_h_1", "/test/listening.html");
    // Twice the command's 300 ms, so its answer falls due while the new window with the same label
    // is open.
    wait_until([] { return false; }, 600ms);
    EXPECT_EQ(page_invoke("player_h_1", "echo", R"({text: "alive"})").at("ok").at("echo"), "alive");
}

TEST_F(ShellTest, TheOriginHasAWebContextOfItsOwn)
{
    // Whatever else in the process uses WebKit's default context does not
    // get the application's pages; every window shares the shell's own.
    WebKitWebContext* context = webkit_web_view_get_context(shell_->view("main"));
    // Compares the context objects themselves, so equal settings in two separate contexts would
    // not count as shared.
    EXPECT_NE(context, webkit_web_context_get_default());
    open_window("player_ctx", "/test/plain.html");
    EXPECT_EQ(webkit_web_view_get_context(shell_->view("player_ctx")), context);
}

TEST_F(ShellTest, TheBuiltPagesLoadInTheShell)
{
    // The source address is percent-encoded inside the query, so its own colon and slashes stay
    // part of the url parameter.
    open_window("player_real", "/player.html?id=1&url=https%3A%2F%2Fexample.com%2Fa.m3u8");
    EXPECT_EQ(js("player_real", "return document.title;").value, "Mirava Player");
    // The page drew its player; with no network here its source may already
    // have failed, so either state is a page that runs.
    const auto state = js("player_real", "return document.querySelector('#player .standalone-player')"
                                         "?.dataset.playerState ?? null;").value;
    // A page that drew no player gives null, which is neither state, so this also checks that its
    // script ran.
    EXPECT_TRUE(state == "loading" || state == "error") << state;
    // MSE with H.264/AAC needs GStreamer's libav and bad plug-ins.
    EXPECT_EQ(js("player_real", "return MediaSource.isTypeSupported('video/mp4; codecs=\"avc1.42E01E,mp4a.40.2\"');")
                  .value,
              true);
    // Some web interfaces exist only in a secure context, so the application's own scheme has to
    // count as one.
    EXPECT_EQ(js("player_real", "return window.isSecureContext;").value, true);

    open_window("main_real", "/index.html");
    // Inside the shell the page waits for the core's state instead of showing
    // its browser-only mock data.
    EXPECT_EQ(js("main_real", "return document.querySelector('.device-panel .panel-label').textContent;").value,
              "Preparing receiver");
    // An image that failed to load has a natural width of 0, so the exact width shows that the
    // file was served and decoded.
    EXPECT_EQ(js("main_real", "return document.querySelector('.brand-mark').naturalWidth;").value, 1024);
    // The computed colour is there only if the stylesheet was served and applied as well, which
    // the text checks above would not notice.
    EXPECT_EQ(js("main_real", "return getComputedStyle(document.querySelector('.app-shell')).backgroundColor;").value,
              "rgb(26, 24, 22)");
    // The label comes from the window, not from the page: index.html opened as main_real must not
    // take itself for main.
    EXPECT_EQ(js("main_real", "return window.__LUMEX_INTERNALS__.metadata.currentWebview.label;").value, "main_real");
}

}  // namespace
}  // namespace mirava::shell
