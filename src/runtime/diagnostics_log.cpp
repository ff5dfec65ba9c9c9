#include "runtime/diagnostics_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <system_error>

#include "platform/clock.h"
#include "platform/folders.h"
#include <boost/asio/experimental/channel_error.hpp>

#include "runtime/task.h"

namespace mirava {

namespace fs = std::filesystem;

namespace {

constexpr const char* log_file_name = "MiravaLumexDiagnostics.log";

// One write of the whole line; EINTR is retried, anything else gives up.
void write_all(int fd, const std::string& line)
{
    std::size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

fs::path diagnostics_log_path()
{
    if (const char* local = std::getenv("LOCALAPPDATA"))
        return fs::path(local) / "Tellowmere" / "Mirava" / log_file_name;
    if (auto state = platform::local_app_data_dir())
        return *state / "Tellowmere" / "Mirava" / log_file_name;
    return platform::temp_dir() / log_file_name;
}

namespace {

std::string format_line(std::string_view message)
{
    std::string line = "[" + platform::rfc3339_utc_millis(std::chrono::system_clock::now()) + "] ";
    line.append(message);
    line.push_back('\n');
    return line;
}

void append_to_file(const fs::path& path, const std::string& line)
{
    // Never follow a planted link; the log is the user's alone.
    const auto open_log = [&] { return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600); };
    int fd = open_log();
    // The folders are made only when missing: checking them on every line
    // cost more than the write itself on a busy receiver.
    if (fd < 0 && errno == ENOENT && path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        fd = open_log();
    }
    if (fd < 0)
        return;
    write_all(fd, line);
    ::close(fd);
}

}  // namespace

void append_diagnostics_log(std::string_view message)
{
    auto line = format_line(message);
    write_all(STDERR_FILENO, line);
    append_to_file(diagnostics_log_path(), line);
}

DiagnosticsLog::DiagnosticsLog(Options options) : options_(std::move(options)) {}

std::unique_ptr<DiagnosticsLog> DiagnosticsLog::memory()
{
    return std::make_unique<DiagnosticsLog>(Options{.file = {}, .echo_stderr = false});
}

void DiagnosticsLog::append(std::string_view message)
{
    auto line = format_line(message);
    if (options_.echo_stderr)
        write_all(STDERR_FILENO, line);
    if (options_.file.empty()) {
        std::lock_guard lock(mutex_);
        memory_lines_.emplace_back(message);
        return;
    }
    append_to_file(options_.file, line);
}

std::vector<std::string> DiagnosticsLog::lines() const
{
    std::lock_guard lock(mutex_);
    return memory_lines_;
}

namespace runtime {

void report_task_failure(const std::string& name, std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted ||
            e.code() == boost::asio::experimental::error::channel_cancelled)
            return;  // an abort is how tasks are meant to end early
        append_diagnostics_log("task failed name=" + name + " error=" + e.what());
    } catch (const std::exception& e) {
        append_diagnostics_log("task failed name=" + name + " error=" + e.what());
    } catch (...) {
        append_diagnostics_log("task failed name=" + name + " error=<unknown>");
    }
}

}  // namespace runtime
}  // namespace mirava
