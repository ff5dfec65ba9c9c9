/*
 * Follows log messages from append() through the background writer to the file, and checks what
 * arrives there: whole, stamped, escaped lines, in order for each thread, in files only their
 * owner can read. Appending merely queues a message, so a test calls flush() or destroys the log
 * before it reads the file back. The last tests use the in-memory log, also as the place where
 * failures of spawned tasks are reported.
 */
#include "runtime/diagnostics_log.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

#include "runtime/runtime.h"
#include "runtime/task.h"
#include "support/temp_home.h"

namespace mirava::runtime {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> file_lines(const fs::path& path)
{
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Expects a stamped line. It cuts at the first "] ", the end of the stamp, so a message that
// contains "] " itself stays whole.
std::string message_of(const std::string& line) { return line.substr(line.find("] ") + 2); }

// The zeroed struct makes a failed stat give mode 0, which fails a comparison with 0600.
unsigned mode_of(const fs::path& p)
{
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

struct LogFile : ::testing::Test {
    testing::TempHome home;
    fs::path path = home.path() / "state" / "Tellowmere" / "Mirava" / "MiravaLumexDiagnostics.log";
    DiagnosticsLog::Options options(std::uintmax_t rotate = DiagnosticsLog::ROTATE_BYTES) const
    {
        return DiagnosticsLog::Options{.file = path, .echo_stderr = false, .rotate_bytes = rotate};
    }
};

TEST_F(LogFile, LinesFromManyThreadsArriveWholeAndEachInOrder)
{
    {
        DiagnosticsLog log(options());
        std::vector<std::thread> writers;
        for (int t = 0; t < 4; ++t)
            writers.emplace_back([&log, t] {
                for (int i = 0; i < 250; ++i)
                    log.append("writer=" + std::to_string(t) + " line=" + std::to_string(i));
            });
        for (auto& w : writers)
            w.join();
    }  // the destructor writes what is still queued
    const auto lines = file_lines(path);
    ASSERT_EQ(lines.size(), 1000u);
    // regex_match must cover the whole line, so a torn line or two run together fail here.
    const std::regex form(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\] writer=(\d) line=(\d+)$)");
    // The next line number expected from each writer. Writers may interleave freely, but each
    // one's own lines must count up from 0 without gaps.
    int next[4] = {0, 0, 0, 0};
    for (const auto& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, form)) << line;
        const int writer = std::stoi(m[1]);
        EXPECT_EQ(std::stoi(m[2]), next[writer]++);
    }
    EXPECT_EQ(mode_of(path), 0600u);
}

TEST_F(LogFile, ADeletedFolderIsMadeAgain)
{
    DiagnosticsLog log(options());
    log.append("first");
    log.flush();
    // A log that kept writing to its old open file would put "second" into the deleted one, and
    // nothing would be found at the path.
    fs::remove_all(home.path() / "state");
    log.append("second");
    log.flush();
    const auto lines = file_lines(path);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(message_of(lines[0]), "second");
}

TEST_F(LogFile, OneEntryStaysOneLine)
{
    DiagnosticsLog log(options());
    // Written raw, the CR LF would start a second line that passes for a genuine entry, and the
    // ESC would reach a terminal as a control sequence.
    log.append("DLNA SetAVTransportURI parsed CurrentURI url=http://x/\r\n[2026-01-01T00:00:00.000Z] forged\x1B[2J");
    log.flush();
    const auto lines = file_lines(path);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(message_of(lines[0]),
              "DLNA SetAVTransportURI parsed CurrentURI url=http://x/\\r\\n[2026-01-01T00:00:00.000Z] forged\\x1B[2J");
}

TEST_F(LogFile, RotatesPastTheLimitKeepingOnePreviousFile)
{
    // A line takes 130 bytes: 27 of stamp, 102 of message and the newline. The 32nd line brings a
    // file to 4160 bytes, past the limit, so the 150 lines (19500 bytes) force several rotations.
    constexpr std::uintmax_t LIMIT = 4096;
    const std::string filler(100, 'x');
    DiagnosticsLog log(options(LIMIT));
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 50; ++i) {
            log.append(std::to_string(round) + " " + filler);
            log.flush();  // one batch a line, so that the size is checked often
        }
    }
    fs::path previous = path;
    previous += ".1";
    ASSERT_TRUE(fs::exists(previous));
    EXPECT_EQ(mode_of(previous), 0600u);
    EXPECT_EQ(mode_of(path), 0600u);
    // A file passes the limit by at most one batch before it is moved aside.
    const auto line_bytes = file_lines(path).front().size() + 1;
    EXPECT_LE(fs::file_size(previous), LIMIT + line_bytes);
    EXPECT_LE(fs::file_size(path), LIMIT + line_bytes);
    std::size_t logs = 0;
    // Counts every file whose name begins like the log's, so a leftover from an earlier rotation,
    // under another suffix, would raise the total above 2.
    for (const auto& entry : fs::directory_iterator(path.parent_path()))
        logs += entry.path().filename().string().starts_with("MiravaLumexDiagnostics.log") ? 1 : 0;
    EXPECT_EQ(logs, 2u);
    EXPECT_EQ(message_of(file_lines(path).back()), "2 " + filler);
}

// A log file that cannot be opened for now (a FIFO nobody reads) holds up
// only the writer: every append returns, and the lines arrive once it can go on.
TEST_F(LogFile, AppendNeverWaitsOnTheFile)
{
    fs::create_directories(path.parent_path());
    // Opening a FIFO for writing blocks until a reader opens it, which keeps the writer stuck
    // while the 100 appends run.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    std::string received;
    {
        DiagnosticsLog log(options());
        for (int i = 0; i < 100; ++i)
            log.append("line=" + std::to_string(i));
        const int reader = ::open(path.c_str(), O_RDONLY);  // lets the writer's open go on
        ASSERT_GE(reader, 0);
        // Each batch opens and closes the FIFO, so the reader sees an end
        // between batches; it reads on until all lines came (bounded).
        char buffer[4096];
        // Empty reads are limited to 500 of 10 ms each, so lost lines fail the test after about 5
        // s instead of hanging it.
        for (int idle = 0; idle < 500 && std::count(received.begin(), received.end(), '\n') < 100;) {
            const ssize_t n = ::read(reader, buffer, sizeof buffer);
            if (n < 0)
                break;
            // With no writer connected, read returns 0 at once instead of blocking, hence the
            // sleep.
            if (n == 0) {
                ++idle;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            received.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(reader);
    }
    EXPECT_EQ(std::count(received.begin(), received.end(), '\n'), 100);
    EXPECT_NE(received.find("] line=99\n"), std::string::npos);
}

TEST(MemoryLog, KeepsEscapedMessagesAndWritesNoFile)
{
    testing::TempHome home;
    auto log = DiagnosticsLog::memory();
    log->append("a\nb");
    log->append("c");
    log->flush();
    // The in-memory log keeps messages without the time stamp but escaped as in the file, so they
    // can be compared exactly.
    EXPECT_EQ(log->lines(), (std::vector<std::string>{"a\\nb", "c"}));
    EXPECT_TRUE(log->path().empty());
    EXPECT_FALSE(fs::exists(diagnostics_log_path()));
}

TEST(TaskFailures, GoToTheLogOfTheirContext)
{
    // Declared before the runtime, so it is destroyed after it and outlives the tasks that may
    // still report to it.
    auto log = DiagnosticsLog::memory();
    runtime::Runtime rt(1);
    runtime::set_task_failure_log(rt.context(), *log);
    auto task = runtime::spawn(
        rt.executor(),
        []() -> boost::asio::awaitable<void> {
            // The co_return below is never reached, but it makes the lambda a coroutine: the
            // exception then ends the task instead of escaping from the call that creates it.
            throw std::runtime_error("boom\nline");
            co_return;
        }(),
        "x");
    boost::asio::co_spawn(rt.executor(), task.wait(), boost::asio::use_future).get();
    // The failure may be logged slightly after wait() returns, so this polls for up to about a
    // second.
    for (int i = 0; i < 100 && log->lines().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(log->lines(), (std::vector<std::string>{"task failed name=x error=boom\\nline"}));
}

}  // namespace
}  // namespace mirava::runtime
