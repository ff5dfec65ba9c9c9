#pragma once
// An in-memory stream whose peer takes nothing: it reads like Beast's test
// stream it wraps, but a write never completes until the stream is closed,
// as on a TCP connection whose peer stopped reading once the buffers
// between them are full. (Beast's own test stream takes every write at
// once.) Whether it was closed stays visible after it was moved into the
// code under test.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include <cstddef>
#include <memory>
#include <utility>

namespace mirava::testing {

class StalledWriteStream {
public:
    using executor_type = boost::asio::any_io_executor;

    explicit StalledWriteStream(boost::beast::test::stream reads)
        : reads_(std::move(reads)),
          stall_(reads_.get_executor(), boost::asio::steady_timer::time_point::max()),
          closed_(std::make_shared<bool>(false))
    {
    }
    StalledWriteStream(StalledWriteStream&&) = default;

    executor_type get_executor() { return reads_.get_executor(); }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token)
    {
        return reads_.async_read_some(buffers, std::forward<Token>(token));
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers&, Token&& token)
    {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            [this, waiting = false](auto& self, boost::system::error_code = {}) mutable {
                if (!waiting) {
                    waiting = true;
                    stall_.async_wait(std::move(self));
                    return;
                }
                self.complete(boost::asio::error::operation_aborted, 0);
            },
            token, stall_);
    }

    void close()
    {
        *closed_ = true;
        stall_.cancel();
        reads_.close();
    }

    // True once the stream has been closed, wherever it went.
    std::shared_ptr<const bool> closed() const { return closed_; }

private:
    boost::beast::test::stream reads_;
    boost::asio::steady_timer stall_;
    std::shared_ptr<bool> closed_;
};

}  // namespace mirava::testing
