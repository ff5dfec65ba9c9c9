#pragma once
// Points the diagnostics log into a temporary folder while the object lives
// and reads back the lines written since it was made.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/diagnostics_log.h"

namespace mirava::testing {

class LogCapture {
public:
    LogCapture()
    {
        char pattern[] = "/tmp/mirava-log-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        ::setenv("LOCALAPPDATA", dir_.c_str(), 1);
    }
    ~LogCapture()
    {
        ::unsetenv("LOCALAPPDATA");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // The messages, without the "[time] " prefix.
    std::vector<std::string> lines() const
    {
        std::ifstream in(diagnostics_log_path());
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            auto close = line.find("] ");
            out.push_back(close == std::string::npos ? line : line.substr(close + 2));
        }
        return out;
    }

    std::string last() const
    {
        auto all = lines();
        return all.empty() ? std::string() : all.back();
    }

private:
    std::filesystem::path dir_;
};

}  // namespace mirava::testing
