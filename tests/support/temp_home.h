#pragma once
// A fresh home folder for a test: HOME and the XDG variables point into it
// while the object lives.
#include <cstdlib>
#include <filesystem>
#include <string>

namespace mirava::testing {

class TempHome {
public:
    TempHome()
    {
        char pattern[] = "/tmp/mirava-test-XXXXXX";
        path_ = ::mkdtemp(pattern);
        ::setenv("HOME", path_.c_str(), 1);
        for (const char* v : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "LOCALAPPDATA"})
            ::unsetenv(v);
    }
    ~TempHome()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace mirava::testing
