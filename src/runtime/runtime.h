#pragma once
// The asynchronous runtime: one multi-threaded io_context that runs every
// task of the core (commands, servers, workers). The application's run
// (shell/run.cpp) and the test harness each build one and start the
// application on it, which hands its executor to whoever needs it and stops
// it at its shutdown. Building one sets SIGPIPE aside for the process
// (platform::ignore_broken_pipe_signal).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace mirava::runtime {

namespace asio = boost::asio;

class Runtime {
public:
    // threads == 0 picks one thread per core the process may run on.
    explicit Runtime(std::size_t threads = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& context() { return context_; }
    asio::any_io_executor executor() { return context_.get_executor(); }

    // Lets the threads finish what is queued and joins them. Work that is
    // still pending after `grace` (a task waiting on a socket or a timer
    // that nobody stopped) is abandoned then. Idempotent.
    void stop(std::chrono::steady_clock::duration grace = DEFAULT_STOP_GRACE);

    static constexpr std::chrono::milliseconds DEFAULT_STOP_GRACE{500};

private:
    void run_thread();

    asio::io_context context_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t running_ = 0;
};

}  // namespace mirava::runtime
