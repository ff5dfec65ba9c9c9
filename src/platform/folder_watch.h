#pragma once
// Wakes a waiting task when a file in a folder has been written and closed
// or renamed into place (inotify). Only a hint: a caller still polls, and a
// folder that cannot be watched just never wakes anyone early.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <filesystem>
#include <memory>

namespace mirava::platform {

class FolderWatch {
public:
    FolderWatch(boost::asio::any_io_executor executor, const std::filesystem::path& folder);
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    bool active() const { return fd_ != nullptr; }
    // True when a change arrived before `until`; false at `until`.
    boost::asio::awaitable<bool> wait_change(std::chrono::steady_clock::time_point until);

private:
    std::unique_ptr<boost::asio::posix::stream_descriptor> fd_;
};

}  // namespace mirava::platform
