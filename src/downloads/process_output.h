#pragma once
// The error output of a download's ffmpeg or curl: a reader task collects
// it, logs it once when the process has closed it, and keeps a short copy
// that the worker appends to the failure text.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "runtime/diagnostics_log.h"
#include "runtime/task.h"
#include "runtime/task_group.h"

namespace mirava::downloads {

inline constexpr std::chrono::milliseconds STDERR_WAIT_TIMEOUT{1000};

struct StderrSummary {
    std::string log_line;  // "{tag} {tool} stderr input={input} stderr={first 2000}"
    std::string text;      // the first 500 characters
    bool operator==(const StderrSummary&) const = default;
};

// What the reader makes of the bytes: nothing for no output or white space
// only; invalid UTF-8 becomes U+FFFD, white space is trimmed at both ends.
std::optional<StderrSummary> summarize_stderr(std::string_view tag, std::string_view tool, std::string_view input,
                                              std::string_view bytes);

// The error code of a failed write of the tool's output, read from its
// error output: ffmpeg names a failed write of its file ("Error writing
// trailer of …", "Error closing file …", "av_interleaved_write_frame(): …")
// followed by the system's message, and a full disk, a quota or a file
// too large can only come from a write. Nothing when there is none.
std::optional<int> output_write_error(std::string_view stderr_text);

// What the reader found once the process had closed its error output.
struct StderrOutcome {
    std::optional<std::string> text;  // the summary's text (its line is logged), if any
    std::optional<int> write_error;   // output_write_error of all of it
};

// The reader of one process: its task and, once it has ended, its findings.
struct StderrReader {
    runtime::TaskHandle task;
    std::shared_ptr<StderrOutcome> outcome;
};

// Nothing without a pipe. Otherwise the reader runs as a task of `tasks`
// with the URL shortened for the log.
std::optional<StderrReader> spawn_stderr_reader(boost::asio::any_io_executor executor, runtime::TaskGroup& tasks,
                                                runtime::DiagnosticsLog& log, std::string tag, std::string tool,
                                                std::string_view url,
                                                std::unique_ptr<boost::asio::posix::stream_descriptor> pipe);

// The reader's findings when it ends within `timeout`; nothing otherwise.
// The reader is never cancelled: a late one still writes its log line.
boost::asio::awaitable<StderrOutcome> await_stderr(StderrReader reader,
                                                   std::chrono::steady_clock::duration timeout = STDERR_WAIT_TIMEOUT);
// Its text alone.
boost::asio::awaitable<std::optional<std::string>> await_stderr_text(
    StderrReader reader, std::chrono::steady_clock::duration timeout = STDERR_WAIT_TIMEOUT);

// "{tool} exited with exit code: N" and ": {stderr}" when there was any.
std::string format_exit_failure(std::string_view tool, const platform::ExitStatus& status,
                                const std::optional<std::string>& stderr_text);
// "{error}" and ": {stderr}" when there was any.
std::string format_wait_failure(std::string_view error_text, const std::optional<std::string>& stderr_text);

}  // namespace mirava::downloads
