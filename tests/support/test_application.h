#pragma once
// An application for a test: its files in a folder of the test's own, its
// log in memory.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "app_state/application.h"
#include "runtime/diagnostics_log.h"
#include "runtime/runtime.h"

namespace mirava::testing {

// Every file under `folder`: data/, downloads/ and the sessions' private
// base sessions/ (made with `folder` as its root).
inline app_state::FolderPolicy folders_in(const std::filesystem::path& folder)
{
    auto made = [folder](const char* name) -> Result<std::filesystem::path> {
        std::error_code ec;
        std::filesystem::create_directories(folder / name, ec);
        if (ec)
            return make_error("test.folder", ec.message());
        return folder / name;
    };
    app_state::FolderPolicy folders;
    folders.data_dir = [made] { return made("data"); };
    folders.download_dir = [made] { return made("downloads"); };
    folders.session_base = folder / "sessions";
    folders.session_root = folder;
    return folders;
}

// A folder of the test program's own under /tmp, removed when it ends; for
// tests that must keep HOME as it is.
inline const std::filesystem::path& test_folder()
{
    static const std::filesystem::path dir = [] {
        char pattern[] = "/tmp/mirava-app-XXXXXX";
        return std::filesystem::path(::mkdtemp(pattern));
    }();
    static struct Remover {
        std::filesystem::path path;
        ~Remover()
        {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    } remover{dir};
    return dir;
}

// Starts an application on `runtime` with a memory log (its lines are
// app->log().lines()); a failed start fails the test and gives null.
inline std::shared_ptr<app_state::Application> start_test_application(runtime::Runtime& runtime,
                                                                      app_state::ApplicationOptions options)
{
    std::unique_ptr<runtime::DiagnosticsLog> log = runtime::DiagnosticsLog::memory();
    auto started = app_state::Application::start(runtime, log, std::move(options));
    if (!started) {
        ADD_FAILURE() << "the application did not start: " << started.error().message;
        return nullptr;
    }
    return std::move(*started);
}

}  // namespace mirava::testing
