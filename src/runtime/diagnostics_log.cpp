#include "runtime/diagnostics_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/execution/context_as.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/query.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <system_error>

#include "base/text.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "runtime/task.h"

namespace mirava::runtime {

namespace fs = std::filesystem;

namespace {

constexpr const char* LOG_FILE_NAME = "MiravaLumexDiagnostics.log";

std::string format_line(std::string_view message)
{
    std::string line = "[" + platform::rfc3339_utc_millis(std::chrono::system_clock::now()) + "] ";
    line.append(message);
    line.push_back('\n');
    return line;
}

// Never follow a planted link; the log is the user's alone.
int open_log(const fs::path& path)
{
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// The folders are made only when missing: checking them on every batch
// would cost more than the write itself on a busy receiver.
int open_or_make(const fs::path& path)
{
    int fd = open_log(path);
    if (fd < 0 && errno == ENOENT && path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        fd = open_log(path);
    }
    return fd;
}

fs::path previous_file(const fs::path& path)
{
    fs::path previous = path;
    previous += ".1";
    return previous;
}

}  // namespace

fs::path diagnostics_log_path()
{
    if (const char* local = std::getenv("LOCALAPPDATA"))
        return fs::path(local) / "Tellowmere" / "Mirava" / LOG_FILE_NAME;
    if (auto state = platform::local_app_data_dir())
        return *state / "Tellowmere" / "Mirava" / LOG_FILE_NAME;
    return platform::temp_dir() / LOG_FILE_NAME;
}

DiagnosticsLog::DiagnosticsLog(Options options) : options_(std::move(options))
{
    if (!options_.file.empty())
        writer_ = std::thread([this] { run_writer(); });
}

DiagnosticsLog::~DiagnosticsLog()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable())
        writer_.join();
}

std::unique_ptr<DiagnosticsLog> DiagnosticsLog::memory()
{
    return std::make_unique<DiagnosticsLog>(Options{.file = {}, .echo_stderr = false});
}

void DiagnosticsLog::append(std::string_view message)
{
    std::string escaped = escape_control_characters(message);
    std::string line = format_line(escaped);
    std::lock_guard lock(mutex_);
    if (options_.file.empty()) {
        if (options_.echo_stderr)
            (void)platform::write_all(STDERR_FILENO, line);
        memory_lines_.push_back(std::move(escaped));
        return;
    }
    if (queued_bytes_ + line.size() > MAX_QUEUED_BYTES) {
        ++dropped_;
        return;
    }
    // The writer waits only on an empty queue; while it holds lines it
    // comes back for the rest by itself, so only the first line wakes it.
    const bool was_empty = queue_.empty();
    queued_bytes_ += line.size();
    queue_.push_back(std::move(line));
    ++appended_;
    if (was_empty)
        wake_.notify_one();
}

void DiagnosticsLog::flush()
{
    std::unique_lock lock(mutex_);
    const std::uint64_t target = appended_;
    ++flushes_waiting_;
    wake_.notify_one();
    written_.wait(lock, [&] { return done_ >= target || !writer_.joinable(); });
    --flushes_waiting_;
}

std::vector<std::string> DiagnosticsLog::lines() const
{
    std::lock_guard lock(mutex_);
    return memory_lines_;
}

void DiagnosticsLog::run_writer()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty() || dropped_ > 0; });
        if (queue_.empty() && dropped_ == 0 && stopping_)
            return;
        // On a busy receiver lines come many a millisecond: gathering them
        // for a moment lets one open, append and close carry them all, and
        // spares the threads that log a wake-up per line. A flush or the end
        // cuts the moment short.
        wake_.wait_for(lock, GATHER_TIME, [&] { return stopping_ || flushes_waiting_ > 0; });
        std::string batch;
        std::uint64_t count = 0;
        for (auto& line : queue_) {
            batch += line;
            ++count;
        }
        queue_.clear();
        queued_bytes_ = 0;
        if (dropped_ > 0) {
            batch += format_line("diagnostics dropped lines=" + std::to_string(dropped_) + " reason=writer behind");
            dropped_ = 0;
        }
        lock.unlock();
        write_batch(batch);
        lock.lock();
        done_ += count;
        written_.notify_all();
    }
}

void DiagnosticsLog::write_batch(const std::string& batch)
{
    if (options_.echo_stderr)
        (void)platform::write_all(STDERR_FILENO, batch);
    int fd = open_or_make(options_.file);
    if (fd < 0)
        return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && static_cast<std::uintmax_t>(st.st_size) >= options_.rotate_bytes) {
        ::close(fd);
        // The previous file keeps its 0600 through the rename; the new one
        // is made 0600 by open_log.
        if (::rename(options_.file.c_str(), previous_file(options_.file).c_str()) != 0)
            return;
        fd = open_or_make(options_.file);
        if (fd < 0)
            return;
    }
    (void)platform::write_all(fd, batch);
    ::close(fd);
}

namespace {

class TaskFailureLog : public boost::asio::execution_context::service {
public:
    using key_type = TaskFailureLog;
    static inline boost::asio::execution_context::id id;
    explicit TaskFailureLog(boost::asio::execution_context& context) : service(context) {}
    std::atomic<DiagnosticsLog*> log{nullptr};

private:
    void shutdown() override {}
};

void report(const asio::any_io_executor& executor, const std::string& message)
{
    auto& context = asio::query(executor, asio::execution::context_as<asio::execution_context&>);
    if (asio::has_service<TaskFailureLog>(context))
        if (auto* log = asio::use_service<TaskFailureLog>(context).log.load()) {
            log->append(message);
            return;
        }
    (void)platform::write_all(STDERR_FILENO, escape_control_characters(message) + "\n");
}

}  // namespace

void set_task_failure_log(boost::asio::execution_context& context, DiagnosticsLog& log)
{
    asio::use_service<TaskFailureLog>(context).log = &log;
}

void report_task_failure(const asio::any_io_executor& executor, const std::string& name, std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted ||
            e.code() == boost::asio::experimental::error::channel_cancelled)
            return;  // an abort is how tasks are meant to end early
        report(executor, "task failed name=" + name + " error=" + cut_for_log(e.what()));
    } catch (const std::exception& e) {
        report(executor, "task failed name=" + name + " error=" + cut_for_log(e.what()));
    } catch (...) {
        report(executor, "task failed name=" + name + " error=<unknown>");
    }
}

}  // namespace mirava::runtime
