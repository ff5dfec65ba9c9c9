/*
 * Checks how the stderr of a download tool becomes an error number, a short text and a log line,
 * and how that text is joined to exit and wait failures. The table tests call these functions
 * directly. ReaderTest starts real shell processes with a piped stderr: a background reader
 * collects and logs the output, while the caller waits for its text only up to a time limit. The
 * reader can outlast that wait, so the log and the task group must stay alive until it has ended.
 */
#include "downloads/process_output.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/fixture_server.h"

namespace mirava::downloads {
namespace {

using namespace std::chrono_literals;
using mirava::testing::run_sync;

TEST(StderrSummary, WriteErrorsOfTheOutput)
{
    struct Case {
        const char* name;
        std::string text;
        std::optional<int> error;
    };
    // A general system error counts only on a line about writing the output: "Input/output error"
    // gives EIO after a failed frame write, but nothing after an input URL. A write line without a
    // known system message gives nothing either, while an exceeded quota counts on a line of its
    // own.
    const Case cases[] = {
        {"full disk at the trailer",
         "Error writing trailer of /d/temp_x_o.mp4: No space left on device\n"
         "Error closing file /d/temp_x_o.mp4: No space left on device\n",
         ENOSPC},
        {"a failed packet write, muxer prefix and CR", "[mp4 @ 0x55] av_interleaved_write_frame(): Input/output error\r\n",
         EIO},
        {"a quota, whatever the line", "/d/temp_x_o.mp4: Disk quota exceeded", EDQUOT},
        {"input-side errors are not the output's",
         "[http @ 0x1] HTTP error 404 Not Found\nhttp://h/a.m3u8: Input/output error\n", std::nullopt},
        {"a write line without a system message", "Error writing trailer of /d/o.mp4: Invalid data found", std::nullopt},
        {"nothing", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(output_write_error(c.text), c.error);
    }
}

TEST(StderrSummary, DecodesTrimsAndCuts)
{
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::string> text;  // nullopt: no line, no text
        std::string logged;               // the stderr= part of the line
    };
    const std::string long_output = std::string(3000, 'e');
    // Exactly at the limit nothing is cut and no dots are added.
    const std::string exactly_500 = std::string(500, 'f');
    // The text and the log line have separate limits: 3000 characters become 500 plus dots in one
    // and 2000 plus dots in the other. The bytes E3 80 80 are an ideographic space, which is
    // trimmed like ASCII white space, and an invalid byte becomes U+FFFD.
    const Case cases[] = {
        {"nothing", "", std::nullopt, ""},
        {"white space and line breaks only", " \n\r\n\t \xE3\x80\x80", std::nullopt, ""},
        {"trimmed, lines kept", "\n  first\nsecond \n", "first\nsecond", "first\nsecond"},
        {"invalid UTF-8", "bad \xFF byte", "bad \xEF\xBF\xBD byte", "bad \xEF\xBF\xBD byte"},
        {"3000 characters", long_output, std::string(500, 'e') + "...", std::string(2000, 'e') + "..."},
        {"exactly 500 characters", exactly_500, exactly_500, exactly_500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = summarize_stderr("download", "ffmpeg", "http://h/a.m3u8?...", c.bytes);
        // Stops the test on a mismatch, as the values are dereferenced below.
        ASSERT_EQ(got.has_value(), c.text.has_value());
        if (!got)
            continue;
        EXPECT_EQ(got->text, *c.text);
        EXPECT_EQ(got->log_line, "download ffmpeg stderr input=http://h/a.m3u8?... stderr=" + c.logged);
    }
    // 600 ideographs are 1800 bytes but only 600 characters: cut at 500 characters.
    std::string wide;
    for (int i = 0; i < 600; ++i)
        wide += "视";
    auto got = summarize_stderr("download", "curl", "u", wide);
    ASSERT_TRUE(got);
    // 500 characters of 3 bytes plus three dots make 1503 bytes. A cut at 500 bytes would end
    // inside a character, after 166 whole ones.
    EXPECT_EQ(got->text.size(), 500u * 3 + 3);
}

TEST(FailureTexts, ExitAndWaitFailures)
{
    struct Case {
        const char* name;
        std::string got;
        std::string want;
    };
    const platform::ExitStatus one{.code = 1};
    // A signal is shown as 128 plus its number, so 9 gives 137. A code with the top bit set is
    // negative as an int and is printed as unsigned hexadecimal instead.
    const Case cases[] = {
        {"no stderr", format_exit_failure("ffmpeg", one, std::nullopt), "ffmpeg exited with exit code: 1"},
        {"with stderr", format_exit_failure("curl", {.code = 22}, std::string("curl: (22) 404")),
         "curl exited with exit code: 22: curl: (22) 404"},
        {"killed by a signal", format_exit_failure("ffmpeg", {.signal = 9}, std::nullopt),
         "ffmpeg exited with exit code: 137"},
        {"top bit set", format_exit_failure("ffmpeg", {.code = static_cast<int>(0xC0000005u)}, std::nullopt),
         "ffmpeg exited with exit code: 0xc0000005"},
        {"wait failed", format_wait_failure("No child processes (os error 10)", std::nullopt),
         "No child processes (os error 10)"},
        {"wait failed with stderr", format_wait_failure("E (os error 5)", std::string("x")), "E (os error 5): x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.want);
    }
}

// The log is declared last and so destroyed first; a reader that may still be running has to be
// waited for before a test ends.
struct ReaderTest : ::testing::Test {
    runtime::Runtime rt{2};
    std::shared_ptr<platform::ChildRegistry> children = std::make_shared<platform::ChildRegistry>();
    runtime::TaskGroup tasks;
    std::unique_ptr<runtime::DiagnosticsLog> log = runtime::DiagnosticsLog::memory();

    std::unique_ptr<platform::Child> sh(const std::string& script)
    {
        platform::SpawnOptions o{.program = "sh", .args = {"-c", script}};
        // Without a pipe there would be no stderr stream for take_stderr() to hand to the reader.
        o.stderr_mode = platform::Stdio::piped;
        auto child = platform::Child::spawn(rt.executor(), children, o);
        EXPECT_TRUE(child);
        // A failed start gives null, which callers must check before they use the child.
        return child ? std::move(*child) : nullptr;
    }

    std::optional<std::string> read_after_exit(platform::Child& child, std::chrono::milliseconds timeout)
    {
        // The reader starts before the wait for the exit, so the pipe is drained meanwhile; a
        // process that fills an unread pipe would block and never exit.
        auto reader = spawn_stderr_reader(rt.executor(), tasks, *log, "download", "ffmpeg",
                                          "http://h/v.m3u8?token=secret", child.take_stderr());
        EXPECT_TRUE(reader);
        // The coroutine uses the lambda's captured references. Both stay valid because run_sync
        // blocks until it has finished, within this one expression.
        return run_sync(rt, [&]() -> boost::asio::awaitable<std::optional<std::string>> {
            co_await child.wait();
            co_return co_await await_stderr_text(*reader, timeout);
        }());
    }
};

TEST_F(ReaderTest, LogsOnceWithTheShortenedUrl)
{
    auto child = sh("printf 'Server returned 404 Not Found\\n' >&2; exit 1");
    ASSERT_TRUE(child);
    EXPECT_EQ(read_after_exit(*child, 1s), "Server returned 404 Not Found");
    // The query is replaced by "?..." in the log, so the token does not appear there.
    EXPECT_EQ(log->lines(), (std::vector<std::string>{
                                "download ffmpeg stderr input=http://h/v.m3u8?... stderr=Server returned 404 Not Found"}));
}

TEST_F(ReaderTest, SilentProcessLogsNothing)
{
    auto child = sh("exit 3");
    ASSERT_TRUE(child);
    EXPECT_EQ(read_after_exit(*child, 1s), std::nullopt);
    EXPECT_TRUE(log->lines().empty());
    // A null pipe starts no reader at all, which differs from a reader that finds no text.
    EXPECT_FALSE(spawn_stderr_reader(rt.executor(), tasks, *log, "download", "ffmpeg", "u", nullptr).has_value());
}

TEST_F(ReaderTest, LateReaderGivesNoTextButStillLogs)
{
    // A grandchild keeps the pipe open after the process itself has ended.
    auto child = sh("(sleep 1; echo late >&2) & exit 1");
    ASSERT_TRUE(child);
    // The pipe reaches its end only when the last writer closes it, here after about a second, so
    // a wait of 100 ms gives up without text.
    EXPECT_EQ(read_after_exit(*child, 100ms), std::nullopt);
    EXPECT_TRUE(log->lines().empty());
    // Giving up on the text does not cancel the reader; once the group is done, the late line has
    // been logged.
    run_sync(rt, tasks.wait());
    EXPECT_EQ(log->lines(),
              (std::vector<std::string>{"download ffmpeg stderr input=http://h/v.m3u8?... stderr=late"}));
}

}  // namespace
}  // namespace mirava::downloads
