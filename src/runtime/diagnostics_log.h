#pragma once
// The diagnostics log: one line per event, "[UTC time] message\n", appended
// to the log file and echoed to standard error. Safe from any thread; never
// fails towards the caller.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace mirava {

// The log as an object: made once at start-up and handed by reference to
// whatever logs. A memory log keeps its lines for tests and writes no file.
class DiagnosticsLog {
public:
    struct Options {
        std::filesystem::path file;  // empty: memory only
        bool echo_stderr = true;
    };
    explicit DiagnosticsLog(Options options);
    static std::unique_ptr<DiagnosticsLog> memory();

    DiagnosticsLog(const DiagnosticsLog&) = delete;
    DiagnosticsLog& operator=(const DiagnosticsLog&) = delete;

    // One line, "[time] message". Never fails towards the caller.
    void append(std::string_view message);
    // The messages appended so far (memory logs only), without "[time] ".
    std::vector<std::string> lines() const;
    const std::filesystem::path& path() const { return options_.file; }

private:
    Options options_;
    mutable std::mutex mutex_;
    std::vector<std::string> memory_lines_;
};

void append_diagnostics_log(std::string_view message);

// $LOCALAPPDATA/Tellowmere/Mirava/MiravaLumexDiagnostics.log when that
// variable is set (even empty), else the same under the XDG state folder.
std::filesystem::path diagnostics_log_path();

}  // namespace mirava
