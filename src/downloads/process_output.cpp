#include "downloads/process_output.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <array>

#include "ffmpeg_args/log_text.h"
#include "base/text.h"
#include "runtime/select.h"

namespace mirava::downloads {

namespace asio = boost::asio;

std::optional<StderrSummary> summarize_stderr(std::string_view tag, std::string_view tool, std::string_view input,
                                              std::string_view bytes)
{
    if (bytes.empty())
        return std::nullopt;
    const std::string decoded = lossy_utf8(bytes);
    const auto trimmed = trim_unicode_whitespace(decoded);
    if (trimmed.empty())
        return std::nullopt;
    StderrSummary s;
    s.log_line = fmt::format("{} {} stderr input={} stderr={}", tag, tool, input,
                             truncate_with_ellipsis(trimmed, STDERR_LOG_MAX_CHARS));
    s.text = truncate_with_ellipsis(trimmed, STDERR_TEXT_MAX_CHARS);
    return s;
}

asio::awaitable<std::optional<std::string>> collect_process_stderr(DiagnosticsLog& log, std::string tag,
                                                                   std::string tool, std::string input,
                                                                   std::unique_ptr<asio::posix::stream_descriptor> pipe)
{
    std::string kept;
    std::array<char, 8192> buffer;
    for (;;) {
        auto [ec, n] = co_await pipe->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (n > 0 && kept.size() < STDERR_KEEP_MAX_BYTES)
            kept.append(buffer.data(), std::min(n, STDERR_KEEP_MAX_BYTES - kept.size()));
        if (ec == asio::error::eof)
            break;
        if (ec)
            co_return std::nullopt;  // what was read is dropped with the failed read
    }
    auto summary = summarize_stderr(tag, tool, input, kept);
    if (!summary)
        co_return std::nullopt;
    log.append(summary->log_line);
    co_return std::move(summary->text);
}

namespace {

asio::awaitable<void> run_reader(DiagnosticsLog& log, std::string tag, std::string tool, std::string input,
                                 std::unique_ptr<asio::posix::stream_descriptor> pipe,
                                 std::shared_ptr<std::optional<std::string>> out)
{
    *out = co_await collect_process_stderr(log, std::move(tag), std::move(tool), std::move(input), std::move(pipe));
}

}  // namespace

std::optional<StderrReader> spawn_stderr_reader(asio::any_io_executor executor, runtime::TaskGroup& tasks,
                                                DiagnosticsLog& log, std::string tag, std::string tool,
                                                std::string_view url,
                                                std::unique_ptr<asio::posix::stream_descriptor> pipe)
{
    if (!pipe)
        return std::nullopt;
    auto text = std::make_shared<std::optional<std::string>>();
    auto task = tasks.spawn(executor, run_reader(log, std::move(tag), std::move(tool), url_for_log(url),
                                                 std::move(pipe), text),
                            "download stderr reader");
    return StderrReader{std::move(task), std::move(text)};
}

asio::awaitable<std::optional<std::string>> await_stderr_text(StderrReader reader,
                                                              std::chrono::steady_clock::duration timeout)
{
    auto ended = co_await runtime::select(reader.task.wait(), runtime::deadline(timeout));
    // The text is written before the task's end is announced.
    if (ended.index() != 0 || !reader.task.is_finished())
        co_return std::nullopt;
    co_return *reader.text;
}

std::string format_exit_failure(std::string_view tool, const platform::ExitStatus& status,
                                const std::optional<std::string>& stderr_text)
{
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
