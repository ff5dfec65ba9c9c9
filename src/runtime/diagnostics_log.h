#pragma once
// The diagnostics log: one line per event, "[UTC time] message\n", appended
// to the log file and echoed to standard error.
//
// Made once at start-up and handed by reference to whatever logs. append()
// never waits on the file: it queues the line for one writer thread, which
// gathers lines for `GATHER_TIME` after the first of a batch and appends the
// batch whole, in order (opening and closing the file per batch, so a deleted
// folder or file is made again). flush() and destroying the log cut the
// gathering short; destroying it writes what is still queued first. A log
// without a file (memory()) has no writer thread: it keeps its lines for
// tests and writes them nowhere but to standard error, when echo_stderr asks.
#include <boost/asio/execution_context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace mirava::runtime {

class DiagnosticsLog {
public:
    // Past this size the file is moved aside (one previous file is kept,
    // "{name}.1") and a new one begun.
    static constexpr std::uintmax_t ROTATE_BYTES = 16 * 1024 * 1024;
    // Lines beyond this many queued bytes are dropped and counted rather
    // than held: a writer that cannot keep up must not grow without bound.
    static constexpr std::size_t MAX_QUEUED_BYTES = 8 * 1024 * 1024;
    // How long the writer gathers lines after the first of a batch.
    static constexpr std::chrono::milliseconds GATHER_TIME{10};

    struct Options {
        std::filesystem::path file;  // empty: memory only
        bool echo_stderr = true;
        std::uintmax_t rotate_bytes = DiagnosticsLog::ROTATE_BYTES;
    };
    explicit DiagnosticsLog(Options options);
    ~DiagnosticsLog();
    static std::unique_ptr<DiagnosticsLog> memory();

    DiagnosticsLog(const DiagnosticsLog&) = delete;
    DiagnosticsLog& operator=(const DiagnosticsLog&) = delete;

    // One line, "[time] message", with the message's control characters
    // escaped so that it stays one line. Safe from any thread; never fails
    // towards the caller.
    void append(std::string_view message);
    // Waits until every line appended before the call has been written.
    void flush();
    // The messages appended so far (memory logs only), as written, without
    // "[time] ".
    std::vector<std::string> lines() const;
    const std::filesystem::path& path() const { return options_.file; }

private:
    void run_writer();
    void write_batch(const std::string& batch);

    Options options_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable written_;
    std::deque<std::string> queue_;
    std::size_t queued_bytes_ = 0;
    std::size_t dropped_ = 0;
    std::uint64_t appended_ = 0;
    std::uint64_t done_ = 0;
    int flushes_waiting_ = 0;
    bool stopping_ = false;
    std::vector<std::string> memory_lines_;
    std::thread writer_;
};

// $LOCALAPPDATA/Tellowmere/Mirava/MiravaLumexDiagnostics.log when that
// variable is set (even empty), else the same under the XDG state folder.
std::filesystem::path diagnostics_log_path();

// Where the tasks spawned on one io_context report a failure: the owner of
// the context installs its log once; a context without one reports to
// standard error.
void set_task_failure_log(boost::asio::execution_context& context, DiagnosticsLog& log);

}  // namespace mirava::runtime
