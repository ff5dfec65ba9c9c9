#pragma once
// The self-update as the application holds it: the update context, the
// check, and the installer that downloads and verifies the archive, writes
// the helper script, starts the helper and ends the application.
//
// The page hands the installer the record it got from a check, so the
// installer trusts nothing of it: it installs only a record equal to the one
// this updater's own last successful check returned.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "windows_update/helper_launcher.h"
#include "windows_update/update_feed.h"
#include "windows_update/update_network.h"
#include "windows_update/version.h"

namespace mirava::windows_update {

// What the application lends the installer.
struct InstallHost {
    // The per-user data folder (asked twice: for the updates folder and for
    // the script's path); its error text is the install's.
    std::function<Result<std::filesystem::path>()> resolve_data_dir;
    // The running executable's full path.
    std::function<Result<std::filesystem::path>()> executable_path;
    long process_id = 0;
    // Ends the process at once with the code; called right after the
    // helper has started.
    std::function<void(int code)> exit;
};

// The running executable, from /proc/self/exe.
Result<std::filesystem::path> current_executable_path();

// The helper's arguments after "powershell.exe".
std::vector<std::string> helper_arguments(const std::filesystem::path& script_path, long process_id,
                                          const std::filesystem::path& install_dir,
                                          const std::filesystem::path& archive_path, const std::string& exe_name);

inline constexpr std::string_view HELPER_PROGRAM = "powershell.exe";

class WindowsUpdater {
public:
    WindowsUpdater(UpdateNetwork network, std::shared_ptr<HelperLauncher> launcher);

    UpdateContext context() const;

    // The check; a successful one replaces the remembered offer (with
    // nothing when the build is up to date), a failed one keeps it.
    boost::asio::awaitable<Result<std::optional<AppUpdateInfo>>> check(boost::asio::any_io_executor executor);

    // The error that ended the install. Once the helper runs, the host's
    // exit(0) is called at once; the application's ends the process there,
    // so only a host whose exit returns (a test's) ever sees success.
    boost::asio::awaitable<Status> install(boost::asio::any_io_executor executor, AppUpdateInfo update,
                                           InstallHost host);

private:
    Status check_request(const AppUpdateInfo& update) const;

    UpdateNetwork network_;
    std::shared_ptr<HelperLauncher> launcher_;
    mutable std::mutex mutex_;
    std::optional<AppUpdateInfo> last_offer_;
};

}  // namespace mirava::windows_update
