/*
 * Collects what a tool writes to its error output and turns it into a log line, a short text for
 * the user and the code of a failed write. spawn_stderr_reader starts a task that reads the pipe
 * to its end within a bounded memory, then fills a StderrOutcome shared with the caller.
 * await_stderr waits a limited time for that task and copies its findings, and the format
 * functions append the text to a failure message.
 */
#include "downloads/process_output.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "runtime/select.h"

namespace mirava::downloads {

namespace asio = boost::asio;

namespace {

constexpr std::size_t STDERR_LOG_MAX_CHARS = 2000;
constexpr std::size_t STDERR_TEXT_MAX_CHARS = 500;
// Only the start of the output is ever shown; the rest is read and dropped
// so a chatty process neither blocks on its pipe nor grows our memory.
constexpr std::size_t STDERR_KEEP_MAX_BYTES = 1024 * 1024;
// The end of the output is kept too: a failed write of the file's end is
// the last thing the tool says.
constexpr std::size_t STDERR_KEEP_TAIL_BYTES = 4096;

}  // namespace

std::optional<StderrSummary> summarize_stderr(std::string_view tag, std::string_view tool, std::string_view input,
                                              std::string_view bytes)
{
    if (bytes.empty())
        return std::nullopt;
    const std::string decoded = lossy_utf8(bytes);
    const auto trimmed = trim_unicode_whitespace(decoded);
    // Output such as a lone line end is not empty but trims to nothing, and counts as no output.
    if (trimmed.empty())
        return std::nullopt;
    StderrSummary s;
    s.log_line = fmt::format("{} {} stderr input={} stderr={}", tag, tool, input,
                             cut_for_log(trimmed, STDERR_LOG_MAX_CHARS));
    s.text = cut_for_log(trimmed, STDERR_TEXT_MAX_CHARS);
    return s;
}

namespace {

// The first STDERR_KEEP_MAX_BYTES of a process's error output and its last
// STDERR_KEEP_TAIL_BYTES after those; nothing when a read fails.
struct StderrBytes {
    std::string head;
    // Empty until the head is full, and between trims up to twice STDERR_KEEP_TAIL_BYTES long.
    std::string tail;
};

asio::awaitable<std::optional<StderrBytes>> read_stderr(asio::posix::stream_descriptor& pipe)
{
    StderrBytes kept;
    std::array<char, 8192> buffer;
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        std::string_view bytes(buffer.data(), n);
        // Fills the head first. With 1048000 bytes kept, a read of 8192 gives 576 to the head and
        // 7616 to the tail. The head never exceeds its limit, so the subtraction cannot wrap.
        const std::size_t to_head = std::min(bytes.size(), STDERR_KEEP_MAX_BYTES - kept.head.size());
        kept.head.append(bytes.substr(0, to_head));
        kept.tail.append(bytes.substr(to_head));
        // Trimming only at twice the limit avoids shifting the tail on each read: at 8292 bytes
        // the first 4196 go and 4096 stay.
        if (kept.tail.size() > 2 * STDERR_KEEP_TAIL_BYTES)
            kept.tail.erase(0, kept.tail.size() - STDERR_KEEP_TAIL_BYTES);
        // End of file is the normal end: it comes once every holder of the pipe's write end has
        // closed it.
        if (ec == asio::error::eof)
            break;
        if (ec)
            co_return std::nullopt;  // what was read is dropped with the failed read
    }
    co_return kept;
}

std::optional<std::string> log_summary(runtime::DiagnosticsLog& log, std::string_view tag, std::string_view tool,
                                       std::string_view input, std::string_view bytes)
{
    auto summary = summarize_stderr(tag, tool, input, bytes);
    if (!summary)
        return std::nullopt;
    log.append(summary->log_line);
    return std::move(summary->text);
}

// The system's message for an error code, without the code.
std::string system_message(int code)
{
    char buffer[256];
    // This relies on the GNU strerror_r, which returns the text's address; that need not be the
    // buffer, so the result is used and not the buffer.
    return strerror_r(code, buffer, sizeof buffer);
}

}  // namespace

std::optional<int> output_write_error(std::string_view stderr_text)
{
    static constexpr std::string_view WRITING[] = {"Error writing trailer of ", "Error closing file ",
                                                   "av_interleaved_write_frame(): "};
    static constexpr int WRITE_ONLY[] = {ENOSPC, EDQUOT, EFBIG};
    // The leading ": " makes the whole message match, not just the end of a longer one. It works
    // only where the tool prints the same text as this process's C library.
    auto ends_with_message = [](std::string_view line, int code) {
        const std::string message = ": " + system_message(code);
        return line.size() >= message.size() && line.substr(line.size() - message.size()) == message;
    };
    while (!stderr_text.empty()) {
        const auto end = stderr_text.find('\n');
        std::string_view line = stderr_text.substr(0, end);
        stderr_text.remove_prefix(end == std::string_view::npos ? stderr_text.size() : end + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.remove_suffix(1);
        // These codes count on any line: "x.mp4: No space left on device" gives ENOSPC without a
        // marker.
        for (int code : WRITE_ONLY)
            if (ends_with_message(line, code))
                return code;
        // Other codes may come from reading the input, so they need a marker: "Error closing file
        // x.mp4: Input/output error" gives EIO, while "in.flv: Input/output error" is passed over.
        bool about_writing = false;
        for (auto marker : WRITING)
            about_writing = about_writing || line.find(marker) != std::string_view::npos;
        if (!about_writing)
            continue;
        for (int code = 1; code < 134; ++code)
            if (ends_with_message(line, code))
                return code;
    }
    return std::nullopt;
}

namespace {

asio::awaitable<void> run_reader(runtime::DiagnosticsLog& log, std::string tag, std::string tool, std::string input,
                                 std::unique_ptr<asio::posix::stream_descriptor> pipe,
                                 std::shared_ptr<StderrOutcome> out)
{
    auto kept = co_await read_stderr(*pipe);
    // After a failed read the outcome keeps its empty defaults, and nothing is logged.
    if (!kept)
        co_return;
    // The tail is searched only when the head names no failed write. The text below comes from the
    // head alone.
    out->write_error = output_write_error(lossy_utf8(kept->head));
    if (!out->write_error)
        out->write_error = output_write_error(lossy_utf8(kept->tail));
    out->text = log_summary(log, tag, tool, input, kept->head);
}

}  // namespace

std::optional<StderrReader> spawn_stderr_reader(asio::any_io_executor executor, runtime::TaskGroup& tasks,
                                                runtime::DiagnosticsLog& log, std::string tag, std::string tool,
                                                std::string_view url,
                                                std::unique_ptr<asio::posix::stream_descriptor> pipe)
{
    if (!pipe)
        return std::nullopt;
    // Shared by the task and the returned reader, so a caller may drop its reader while the task
    // still writes here.
    auto outcome = std::make_shared<StderrOutcome>();
    // The URL is shortened here, before the task runs, so the caller's view need not outlive this
    // call.
    auto task = tasks.spawn(executor, run_reader(log, std::move(tag), std::move(tool), url_for_log(url),
                                                 std::move(pipe), outcome),
                            "download stderr reader");
    return StderrReader{std::move(task), std::move(outcome)};
}

asio::awaitable<StderrOutcome> await_stderr(StderrReader reader, std::chrono::steady_clock::duration timeout)
{
    // The limit matters because a process that inherited the pipe can hold it open after the tool
    // itself has ended.
    auto ended = co_await runtime::select(reader.task.wait(), runtime::deadline(timeout));
    // The findings are written before the task's end is announced.
    if (ended.index() != 0 || !reader.task.is_finished())
        co_return StderrOutcome{};
    co_return *reader.outcome;
}

asio::awaitable<std::optional<std::string>> await_stderr_text(StderrReader reader,
                                                              std::chrono::steady_clock::duration timeout)
{
    co_return (co_await await_stderr(std::move(reader), timeout)).text;
}

std::string format_exit_failure(std::string_view tool, const platform::ExitStatus& status,
                                const std::optional<std::string>& stderr_text)
{
    // With exit code 1 and a text this reads "ffmpeg exited with exit code: 1: " followed by the
    // text.
    auto text = fmt::format("{} exited with {}", tool, platform::exit_code_text(status));
    if (stderr_text)
        text += ": " + *stderr_text;
    return text;
}

std::string format_wait_failure(std::string_view error_text, const std::optional<std::string>& stderr_text)
{
    std::string text(error_text);
    if (stderr_text)
        text += ": " + *stderr_text;
    return text;
}

}  // namespace mirava::downloads
