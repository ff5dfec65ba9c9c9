#include "runtime/runtime.h"

#include <sched.h>

#include <algorithm>

#include "platform/sockets.h"

namespace mirava::runtime {

namespace {

// The cores this process may run on (its affinity mask), at least 1: a
// process pinned to fewer cores than the machine has gains nothing from
// more threads, only contention.
std::size_t usable_cores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::size_t count = std::thread::hardware_concurrency();
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        count = static_cast<std::size_t>(CPU_COUNT(&set));
    return std::max<std::size_t>(1, count);
}

}  // namespace

Runtime::Runtime(std::size_t threads)
    : context_(static_cast<int>(threads ? threads : usable_cores())), work_(asio::make_work_guard(context_))
{
    // Before the first thread: the core's writes (a file handed to a socket
    // by the kernel among them) must see a peer that has gone as an error,
    // in the GTK program (whose toolkit sets SIGPIPE aside as well) and in
    // the tools alike.
    platform::ignore_broken_pipe_signal();
    const std::size_t count = threads ? threads : usable_cores();
    running_ = count;
    threads_.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        threads_.emplace_back([this] { run_thread(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::run_thread()
{
    context_.run();
    std::lock_guard lock(mutex_);
    if (--running_ == 0)
        idle_.notify_all();
}

void Runtime::stop(std::chrono::steady_clock::duration grace)
{
    // Without the guard, run() returns once no handler is queued and no
    // operation is pending.
    work_.reset();
    {
        std::unique_lock lock(mutex_);
        idle_.wait_for(lock, grace, [this] { return running_ == 0; });
    }
    context_.stop();
    for (auto& t : threads_)
        if (t.joinable())
            t.join();
    threads_.clear();
}

}  // namespace mirava::runtime
