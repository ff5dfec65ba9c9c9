#include "runtime/runtime.h"

#include <algorithm>

namespace mirava::runtime {

Runtime::Runtime(std::size_t threads)
    : context_(static_cast<int>(threads ? threads : std::max(2u, std::thread::hardware_concurrency())))
    , work_(asio::make_work_guard(context_))
{
    const std::size_t count = threads ? threads : std::max(2u, std::thread::hardware_concurrency());
    threads_.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        threads_.emplace_back([this] { context_.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop()
{
    work_.reset();
    context_.stop();
    for (auto& t : threads_)
        if (t.joinable())
            t.join();
    threads_.clear();
}

}  // namespace mirava::runtime
