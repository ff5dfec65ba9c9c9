/*
 * Turns inotify events on one folder into an early wake-up for a coroutine. The constructor opens
 * a non-blocking descriptor and hands it to Asio; wait_change then races its readability against a
 * timer. Event contents are thrown away, so a caller learns that something changed but not which
 * file.
 */
#include "platform/folder_watch.h"

// g++ 12 reports a false mismatched new/delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/inotify.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace mirava::platform {

namespace asio = boost::asio;

FolderWatch::FolderWatch(asio::any_io_executor executor, const std::filesystem::path& folder)
{
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
        return;
    if (::inotify_add_watch(fd, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
        ::close(fd);
        return;
    }
    fd_ = std::make_unique<asio::posix::stream_descriptor>(executor, fd);
}

FolderWatch::~FolderWatch() = default;

namespace {

// Reads and drops every queued event; true when there was one.
bool drain(asio::posix::stream_descriptor& fd)
{
    alignas(inotify_event) char buffer[4096];
    bool any = false;
    for (;;) {
        // The descriptor is non-blocking, so an empty queue gives -1 and ends the loop instead of
        // stalling the executor's thread.
        const ssize_t n = ::read(fd.native_handle(), buffer, sizeof buffer);
        if (n <= 0)
            return any;
        any = true;
    }
}

}  // namespace

asio::awaitable<bool> FolderWatch::wait_change(std::chrono::steady_clock::time_point until)
{
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, until);
    if (!fd_) {
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return false;
    }
    // Events queued since the last call count as a change at once, even when `until` has already
    // passed.
    if (drain(*fd_))
        co_return true;
    auto result = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                            fd_->async_wait(asio::posix::stream_descriptor::wait_read,
                                            asio::as_tuple(asio::use_awaitable)));
    // Index 0 is the timer, the left operand of ||.
    if (result.index() == 0)
        co_return false;
    drain(*fd_);
    co_return true;
}

}  // namespace mirava::platform
