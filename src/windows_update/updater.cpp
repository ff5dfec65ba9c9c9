/*
 * Takes an update from the feed to a started helper, one guarded step after another. A successful
 * check stores its answer in last_offer_ under the mutex, and install begins by holding the
 * caller's record against it. Only then does it download the archive, work out where the program
 * lives, write the script and launch the helper with those paths. A step that fails returns its
 * error and the steps after it don't run, so the application ends only once the helper has
 * started.
 */
#include "windows_update/updater.h"

#include <fmt/format.h>

#include <system_error>

#include "base/text.h"
#include "platform/files.h"
#include "urls/update_address.h"
#include "windows_update/archive_download.h"
#include "windows_update/helper_script.h"
#include "windows_update/update_check.h"

namespace mirava::windows_update {

namespace fs = std::filesystem;

namespace {

Error sha256_required()
{
    return make_error("update.sha256_required", "The Windows update feed must include a valid sha256 value.");
}


}  // namespace

Result<fs::path> current_executable_path()
{
    std::error_code ec;
    auto path = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return make_error("update.executable", os_error_text(ec));
    return path;
}

std::vector<std::string> helper_arguments(const fs::path& script_path, long process_id, const fs::path& install_dir,
                                          const fs::path& archive_path, const std::string& exe_name)
{
    // PowerShell hands everything after -File and the script's path to the script itself, so its
    // own switches come first and the four named values last. Each flag and each value is an
    // element of its own, with no quoting added here.
    return {"-NoProfile",   "-WindowStyle",        "Hidden",       "-ExecutionPolicy", "Bypass",
            "-File",        script_path.string(),  "-ProcessId",   std::to_string(process_id),
            "-InstallDir",  install_dir.string(),  "-ArchivePath", archive_path.string(),
            "-AppExeName",  exe_name};
}

WindowsUpdater::WindowsUpdater(UpdateNetwork network, std::shared_ptr<HelperLauncher> launcher)
    : network_(std::move(network)), launcher_(std::move(launcher))
{
}

UpdateContext WindowsUpdater::context() const { return build_update_context(network_.feed_url); }

boost::asio::awaitable<Result<std::optional<AppUpdateInfo>>> WindowsUpdater::check(boost::asio::any_io_executor executor)
{
    // The mutex is taken only after this await, so no thread holds it while the request is
    // suspended.
    auto result = co_await check_update_feed(executor, network_);
    if (result) {
        std::lock_guard lock(mutex_);
        last_offer_ = *result;
    }
    co_return result;
}

Status WindowsUpdater::check_request(const AppUpdateInfo& update) const
{
    // Equal codes are refused too: with this build at 1005, an update of 1005 ends here and one of
    // 1006 goes on.
    if (update.version_code <= VERSION_CODE)
        return make_error("update.not_newer", "The selected update is not newer than this version.");
    if (!update.sha256 || !is_sha256_hex(normalize_sha256_text(*update.sha256)))
        return sha256_required();
    if (auto url = urls::validate_update_address(update.zip_url); !url)
        return url.error();
    if (!is_valid_update_file_name(update.file_name))
        return make_error("update.invalid_file_name", "Invalid update file name.");
    std::lock_guard lock(mutex_);
    // The defaulted equality compares all six fields, release notes included, so a record that
    // differs in one character is refused. Before the first successful check there is no offer,
    // and nothing can be installed.
    if (!last_offer_ || !(*last_offer_ == update))
        return make_error("update.not_offered",
                          "This update is not the one the last update check found. Check for updates again.");
    return {};
}

boost::asio::awaitable<Status> WindowsUpdater::install(boost::asio::any_io_executor executor, AppUpdateInfo update,
                                                      InstallHost host)
{
    // Comes before the disk or the network is touched; the unchecked dereferences of url and
    // update.sha256 further down rely on it having passed.
    if (auto checked = check_request(update); !checked)
        co_return checked.error();
    auto data_dir = host.resolve_data_dir();
    if (!data_dir)
        co_return data_dir.error();
    const fs::path updates_dir = *data_dir / "updates";
    if (auto made = platform::create_folders(updates_dir); !made)
        co_return make_error("update.file", made.error().message);
    const fs::path archive_path = updates_dir / update.file_name;

    auto url = urls::validate_update_address(update.zip_url);
    auto downloaded = co_await download_verified_archive(executor, network_, *url, archive_path,
                                                         normalize_sha256_text(*update.sha256));
    if (!downloaded)
        co_return downloaded.error();

    auto exe = host.executable_path();
    if (!exe)
        co_return exe.error();
    if (!exe->has_parent_path() || exe->parent_path().empty())
        co_return make_error("update.no_app_dir", "Unable to locate the Mirava application directory.");
    const fs::path install_dir = exe->parent_path();
    const std::string exe_name = exe->filename().string();
    if (exe_name.empty() || !is_valid_utf8(exe_name))
        co_return make_error("update.no_exe_name", "Unable to locate the Mirava executable name.");

    auto script_dir = host.resolve_data_dir();
    if (!script_dir)
        co_return script_dir.error();
    const fs::path script_path = *script_dir / "updates" / HELPER_SCRIPT_FILE_NAME;
    // The script has to be on disk before the launch, since the helper is given only its path.
    if (auto written = platform::write_file_atomically(script_path, APPLY_UPDATE_SCRIPT); !written)
        co_return written.error();

    auto args = helper_arguments(script_path, host.process_id, install_dir, archive_path, exe_name);
    if (auto started = launcher_->launch(std::string(HELPER_PROGRAM), args); !started)
        co_return make_error("update.helper_start",
                             fmt::format("Unable to start the Windows update helper: {}", started.error().message));
    host.exit(0);
    co_return Status{};
}

}  // namespace mirava::windows_update
